#include "http_probe.h"
#include "base/platform.h"

#include "defaults.h"
#include "platform/win32/win32.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace companion {

namespace {

constexpr int kMaxRequests = 10;

struct InternetHandleTraits {
    using Handle = HINTERNET;
    static bool valid(Handle h) { return h != nullptr; }
    static bool close(Handle h) { return WinHttpCloseHandle(h) != FALSE; }
};
using Handle = win32::UniqueHandle<InternetHandleTraits>;

bool isFollowedRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

DWORD remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 1 ? static_cast<DWORD>(left.count()) : 1;
}

struct Outcome {
    std::optional<DWORD> status;
    std::string location;
};

// Where one request goes, as WinHTTP splits a URL.
struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query; the fragment is never sent
};

// Only http and https URLs with a host go out; "localhost:8085" has neither.
std::optional<Target> crackTarget(const std::wstring& url) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return std::nullopt;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
    Target target;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    target.path.resize(std::min(target.path.find(L'#'), target.path.size()));
    if (target.path.empty() || target.path[0] != L'/') target.path.insert(0, L"/");
    if (target.host.empty()) return std::nullopt;
    return target;
}

void setOption(HINTERNET request, DWORD option, DWORD value) {
    WinHttpSetOption(request, option, &value, sizeof(value));
}

// The probe's settings on one request, with ms left of the overall limit.
void configureRequest(HINTERNET request, bool secure, bool decompressing, DWORD ms) {
    // Redirects are followed by hand, for the five statuses only; no cookies,
    // and no sign-in with the user's credentials on a 401.
    setOption(request, WINHTTP_OPTION_DISABLE_FEATURE,
              WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION);
    // Wine ignores the receive timeout of WinHttpSetTimeouts against a server
    // that never answers; this option it honours.
    setOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, ms);
    if (secure) {
        // Cast servers on a LAN use self-signed certificates.
        setOption(request, WINHTTP_OPTION_SECURITY_FLAGS,
                  SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                      SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE);
    }
    // Where the system cannot decompress, the request still offers gzip as a
    // client's default; the body is never read either way.
    if (!decompressing)
        WinHttpAddRequestHeaders(request, L"Accept-Encoding: gzip", static_cast<DWORD>(-1),
                                 WINHTTP_ADDREQ_FLAG_ADD);
}

// Sends the request and waits for the final response's head.
std::optional<DWORD> receiveStatus(HINTERNET request) {
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return std::nullopt;
    if (!WinHttpReceiveResponse(request, nullptr)) return std::nullopt;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    return status;
}

// The Location header, empty when there is none.
std::wstring locationHeader(HINTERNET request) {
    DWORD bytes = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
    if (bytes == 0) return {};
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(),
                             &bytes, WINHTTP_NO_HEADER_INDEX))
        return {};
    return std::wstring(buffer.data(), bytes / sizeof(wchar_t));
}

Outcome sendOnce(HINTERNET session, const std::string& url, bool decompressing,
                 std::chrono::steady_clock::time_point deadline) {
    const std::optional<Target> target = crackTarget(win32::widen(url));
    if (!target) return {};

    const DWORD ms = remainingMs(deadline);
    const int timeout = static_cast<int>(ms);
    WinHttpSetTimeouts(session, timeout, timeout, timeout, timeout);
    Handle connection(WinHttpConnect(session, target->host.c_str(), target->port, 0));
    if (!connection) return {};
    // No accept types: no Accept header goes out.
    Handle request(WinHttpOpenRequest(connection.get(), L"GET", target->path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      target->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return {};
    configureRequest(request.get(), target->secure, decompressing, ms);

    Outcome outcome;
    outcome.status = receiveStatus(request.get());
    if (outcome.status && isFollowedRedirect(*outcome.status))
        outcome.location = win32::narrow(locationHeader(request.get()));
    // The handles close here, before the body is read.
    return outcome;
}

}  // namespace

std::optional<int> fetchStatus(const std::string& url, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::wstring userAgent = win32::widen(std::string(kAppName) + "/" + std::string(kAppVersion));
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
    const bool decompressing = WinHttpSetOption(session.get(), WINHTTP_OPTION_DECOMPRESSION, &decompression,
                                                sizeof(decompression)) != FALSE;

    std::string current = url;
    for (int n = 0; n < kMaxRequests; ++n) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        Outcome outcome = sendOnce(session.get(), current, decompressing, deadline);
        if (!outcome.status) return std::nullopt;
        if (!isFollowedRedirect(*outcome.status) || outcome.location.empty())
            return static_cast<int>(*outcome.status);
        current = resolveReference(current, outcome.location);
    }
    // A redirect in answer to the tenth request.
    return std::nullopt;
}

}  // namespace companion
