#include "http_probe.h"
#include "base/platform.h"

#include "defaults.h"
#include "base/text.h"

#include <curl/curl.h>

#include <string_view>

namespace companion {

namespace {

// TLS 1.2 at least, 1.3 at most. Two constants, not one expression: gcc folds
// the or of the two enumerators into the first enum's type and warns.
constexpr long kTlsMin = CURL_SSLVERSION_TLSv1_2;
constexpr long kTlsVersions = kTlsMin | CURL_SSLVERSION_MAX_TLSv1_3;

struct Exchange {
    CURL* curl = nullptr;
    bool location = false;
    std::optional<int> finalStatus;
};

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool startsWithIgnoringCase(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && equalFoldAscii(line.substr(0, prefix.size()), prefix);
}

// curl's easy interface guesses "http://" for a URL without a scheme
// ("localhost:8085"); a URL must name http or https itself. The URL parser
// without CURLU_GUESS_SCHEME refuses such a URL, and an unknown scheme too.
bool hasHttpScheme(const std::string& url) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return false;
    char* scheme = nullptr;
    const bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                    curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    (equalFoldAscii(scheme, "http") || equalFoldAscii(scheme, "https"));
    curl_free(scheme);
    curl_url_cleanup(parsed);
    return ok;
}

// Sees every header line of every response. At the blank line that ends a
// response's head it decides: a redirect that should be followed is left to
// curl; any other final response stops the transfer there, so its body is
// never read and curl does not follow 300 or 306 on its own.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);

    if (startsWithIgnoringCase(line, "http/")) {
        exchange->location = false;
        return length;
    }
    if (startsWithIgnoringCase(line, "location:")) {
        std::string_view value = line.substr(9);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        exchange->location = !value.empty();
        return length;
    }
    if (line != "\r\n" && line != "\n") return length;

    long status = 0;
    curl_easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim answers (100 Continue, 103 Early Hints) come before the real one.
    if (status >= 100 && status < 200 && status != 101) return length;
    if (isFollowedRedirect(status) && exchange->location) return length;
    exchange->finalStatus = static_cast<int>(status);
    return 0;
}

size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

std::optional<int> fetchStatus(const std::string& url, std::chrono::milliseconds limit) {
    // Thread-safe once, before the first handle; probe threads may overlap.
    static const CURLcode globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (globalInit != CURLE_OK) return std::nullopt;

    if (!hasHttpScheme(url)) return std::nullopt;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::nullopt;

    static const std::string userAgent = std::string(kAppName) + "/" + std::string(kAppVersion);
    // Drops curl's own "Accept: */*": only Host, User-Agent and Accept-Encoding go out.
    curl_slist* headers = curl_slist_append(nullptr, "Accept:");

    Exchange exchange;
    exchange.curl = curl;

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Straight to the host: neither a proxy option nor the proxy environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Cast servers on a LAN use self-signed certificates.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, kTlsVersions);
    // Ten requests at most: the first and nine redirected ones.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 9L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // Signals would reach the whole process; the threaded resolver needs none.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);

    // Every exchange that reaches a final response ends in a write error from
    // the header callback, so the result code says nothing: the status does.
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return exchange.finalStatus;
}

}  // namespace companion
