/*
 * Finds the final HTTP status of a URL through WinHTTP, following redirects itself. One session is
 * set up per call; each hop then makes a connection and a request from it, reads the status and
 * any redirect target, and closes both handles without reading the body. The target is resolved
 * against the URL just asked for and becomes the next one. All hops share one deadline, and a
 * failure at any hop gives an empty result instead of a status. The calls are synchronous, so the
 * caller's thread blocks meanwhile.
 */
#include "http_probe.h"

#include "defaults.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace companion {

namespace {

// Counts the first request too, so at most nine redirects are followed.
constexpr int kMaxRequests = 10;

// Owns one WinHTTP handle and closes it on every way out of a scope. Copying is deleted because
// two owners would close the same handle twice. Locals are destroyed in reverse order, so a
// request closes before its connection, and both before the session.
class Handle {
public:
    explicit Handle(HINTERNET h) : h_(h) {}
    ~Handle() {
        if (h_ != nullptr) WinHttpCloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HINTERNET h_;
};

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    // The first call only measures. The explicit length means that no terminator is counted, so n
    // is the exact size of the result.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

bool isFollowedRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool hasScheme(const std::wstring& ref) {
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const wchar_t c = ref[i];
        // A colon in first place has no scheme before it. A '/' ahead of the colon ends the scan
        // below, so "a/b:c" counts as relative.
        if (c == L':') return i > 0;
        const bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
        const bool other = (c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.';
        if (!letter && !(i > 0 && other)) return false;
    }
    return false;
}

// A Location may be relative to the URL that was asked for; WinHTTP leaves
// resolving it to the caller once automatic redirects are off.
std::wstring resolveReference(const std::wstring& base, const std::wstring& ref) {
    // The checks run from the most complete reference to the least. The "//" test must precede the
    // one for a single '/', which would otherwise match it and keep the old host.
    if (hasScheme(ref)) return ref;
    const std::size_t schemeEnd = base.find(L"://");
    if (schemeEnd == std::wstring::npos) return ref;
    if (ref.rfind(L"//", 0) == 0) return base.substr(0, schemeEnd + 1) + ref;
    // The search starts behind "://". Where nothing is found, std::min turns npos into the end of
    // the text, here and in the cuts below.
    const std::size_t authorityEnd = std::min(base.find_first_of(L"/?#", schemeEnd + 3), base.size());
    const std::wstring origin = base.substr(0, authorityEnd);
    const std::wstring rest = base.substr(authorityEnd);
    const std::wstring path = rest.substr(0, std::min(rest.find_first_of(L"?#"), rest.size()));
    if (ref.empty()) return origin + rest.substr(0, std::min(rest.find(L'#'), rest.size()));
    if (ref[0] == L'/') return origin + ref;
    if (ref[0] == L'?') return origin + path + ref;
    if (ref[0] == L'#') return origin + rest.substr(0, std::min(rest.find(L'#'), rest.size())) + ref;
    const std::size_t slash = path.rfind(L'/');
    const std::wstring directory = slash == std::wstring::npos ? L"/" : path.substr(0, slash + 1);
    return origin + directory + ref;
}

DWORD remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Does not go below 1, because WinHTTP takes a timeout of 0 as no limit at all.
    return left.count() > 1 ? static_cast<DWORD>(left.count()) : 1;
}

// The result of one request. An empty status means that no usable answer came; the location is
// filled only for a redirect that is to be followed.
struct Outcome {
    std::optional<DWORD> status;
    std::wstring location;
};

Outcome sendOnce(HINTERNET session, const std::wstring& url, bool decompressing,
                 std::chrono::steady_clock::time_point deadline) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A length of -1 with a null pointer asks WinHttpCrackUrl to point into url instead of
    // copying. The parts are therefore not terminated, and each must be read with its length.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return {};
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return {};
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // A fragment is not sent to a server. The extra info holds the query and the fragment
    // together, so "?x=1#f" is cut to "?x=1", and with an empty path the next step makes it
    // "/?x=1".
    target = target.substr(0, std::min(target.find(L'#'), target.size()));
    if (target.empty() || target[0] != L'/') target.insert(0, L"/");
    if (host.empty()) return {};

    // Worked out anew for each request, so that later hops get only what the earlier ones left
    // over.
    const DWORD ms = remainingMs(deadline);
    WinHttpSetTimeouts(session, static_cast<int>(ms), static_cast<int>(ms), static_cast<int>(ms),
                       static_cast<int>(ms));

    Handle connection(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
    if (!connection) return {};
    // No accept types: no Accept header goes out.
    Handle request(WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return {};

    // Redirects are followed by hand, for the five statuses only; no cookies,
    // and no sign-in with the user's credentials on a 401.
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    // Wine ignores the receive timeout of WinHttpSetTimeouts against a server
    // that never answers; this option it honours.
    DWORD receiveTimeout = ms;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receiveTimeout,
                     sizeof(receiveTimeout));
    if (secure) {
        // Cast servers on a LAN use self-signed certificates.
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                      SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
        WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
    }
    // Where the system cannot decompress, the request still offers gzip as a
    // client's default; the body is never read either way.
    if (!decompressing)
        WinHttpAddRequestHeaders(request.get(), L"Accept-Encoding: gzip", static_cast<DWORD>(-1),
                                 WINHTTP_ADDREQ_FLAG_ADD);

    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0))
        return {};
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return {};

    DWORD status = 0;
    DWORD size = sizeof(status);
    // The number flag makes WinHTTP write a DWORD instead of text, which is why a plain integer
    // serves as the buffer.
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return {};

    Outcome outcome;
    outcome.status = status;
    if (isFollowedRedirect(status)) {
        DWORD bytes = 0;
        // This call is expected to fail: without a buffer it only reports the size needed, in
        // bytes and with the terminator. If there is no Location header, bytes stays 0 and the
        // location stays empty.
        WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
        if (bytes > 0) {
            std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
            // On success bytes is the length without the terminator. A location of 10 characters
            // first reports 22 bytes, then 20, and 10 characters are assigned.
            if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                                    buffer.data(), &bytes, WINHTTP_NO_HEADER_INDEX))
                outcome.location.assign(buffer.data(), bytes / sizeof(wchar_t));
        }
    }
    // The handles close here, before the body is read.
    return outcome;
}

}  // namespace

std::optional<int> fetchStatus(const std::string& url, std::chrono::milliseconds limit) {
    // Fixed once, before any setup, so the limit covers the whole chain of redirects.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::wstring userAgent = widen(std::string(kAppName) + "/" + std::string(kAppVersion));
    // A session of its own: no connection, TLS session or cookie is shared
    // with another probe. Straight to the host, whatever the system's proxy.
    Handle session(WinHttpOpen(userAgent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return std::nullopt;

    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
        // Systems without TLS 1.3 refuse the combined flags.
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    }
    // HTTP/1.1 only, also where the system would offer HTTP/2 by default.
    DWORD extraProtocols = 0;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &extraProtocols,
                     sizeof(extraProtocols));
    DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_GZIP;
    // The outcome is passed on to sendOnce, which must add the Accept-Encoding header itself when
    // WinHTTP does not take over decompression.
    const bool decompressing = WinHttpSetOption(session.get(), WINHTTP_OPTION_DECOMPRESSION, &decompression,
                                                sizeof(decompression)) != FALSE;

    std::wstring current = widen(url);
    for (int n = 0; n < kMaxRequests; ++n) {
        // Checked before each hop, since remainingMs would still grant 1 ms after the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        Outcome outcome = sendOnce(session.get(), current, decompressing, deadline);
        if (!outcome.status) return std::nullopt;
        // A redirect without a Location cannot be followed, so its own status is the answer, such
        // as 302. Other 3xx statuses, such as 304, are returned as they are.
        if (!isFollowedRedirect(*outcome.status) || outcome.location.empty())
            return static_cast<int>(*outcome.status);
        // Resolved against the latest URL, not the first, so relative redirects work after a
        // change of host.
        current = resolveReference(current, outcome.location);
    }
    // A redirect in answer to the tenth request.
    return std::nullopt;
}

}  // namespace companion
