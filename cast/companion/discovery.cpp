#include "discovery.h"

#include "defaults.h"
#include "file_io.h"
#include "http_probe.h"
#include "json.h"
#include "system.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace companion {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// End of the JSON number that starts at i, or i when none does.
std::size_t numberEnd(std::string_view text, std::size_t i) {
    std::size_t j = i;
    if (j < text.size() && text[j] == '-') ++j;
    if (j >= text.size() || !isDigit(text[j])) return i;
    if (text[j] == '0')
        ++j;
    else
        while (j < text.size() && isDigit(text[j]))
            ++j;
    if (j + 1 < text.size() && text[j] == '.' && isDigit(text[j + 1])) {
        j += 2;
        while (j < text.size() && isDigit(text[j]))
            ++j;
    }
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < text.size() && isDigit(text[k])) {
            while (k < text.size() && isDigit(text[k]))
                ++k;
            j = k;
        }
    }
    return j;
}

// The code unit of the four hex digits at i, if there are four.
std::optional<unsigned> hex4(std::string_view text, std::size_t i) {
    if (i + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        const char c = text[k];
        value <<= 4;
        if (isDigit(c))
            value |= unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= unsigned(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return value;
}

// nlohmann refuses two things that a lenient decoder takes: a number beyond
// the range of a double, even in a member nobody reads, and a \u escape of a
// lone surrogate, which reads as U+FFFD. Numbers in this file only ever count
// for their type, so each becomes 0; a lone surrogate escape becomes \ufffd.
// Everything else, malformed text included, passes unchanged.
std::string tolerateNumbersAndSurrogates(std::string_view text) {
    auto isHigh = [](unsigned u) { return u >= 0xD800 && u <= 0xDBFF; };
    auto isLow = [](unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            out += text[i++];
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
                    const std::optional<unsigned> unit = hex4(text, i + 2);
                    if (unit && isHigh(*unit)) {
                        const bool pair = i + 8 <= text.size() && text.substr(i + 6, 2) == "\\u" &&
                                          hex4(text, i + 8) && isLow(*hex4(text, i + 8));
                        if (pair) {
                            out.append(text.substr(i, 12));
                            i += 12;
                        } else {
                            out += "\\ufffd";
                            i += 6;
                        }
                        continue;
                    }
                    if (unit && isLow(*unit)) {
                        out += "\\ufffd";
                        i += 6;
                        continue;
                    }
                }
                const std::size_t step = text[i] == '\\' && i + 1 < text.size() ? 2 : 1;
                out.append(text.substr(i, step));
                i += step;
            }
            if (i < text.size()) out += text[i++];
            continue;
        }
        // A number glued to another number character is malformed; it is
        // copied as it is, so that no replacement can make it well formed.
        auto numberChar = [](char c) {
            return isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        };
        const std::size_t end = numberEnd(text, i);
        if (end > i) {
            const bool glued =
                (i > 0 && numberChar(text[i - 1])) || (end < text.size() && numberChar(text[end]));
            if (glued)
                out.append(text.substr(i, end - i));
            else
                out += '0';
            i = end;
            continue;
        }
        out += text[i++];
    }
    return out;
}

// Walks the document in order so that repeated "url" members apply one after
// another, as a streaming decoder would; a DOM would keep only one of them.
class CachedServerReader : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit CachedServerReader(CachedServer& out) : out_(out) {}

    bool failed() const { return failed_; }

    bool null() override { return value(Kind::Null); }
    bool boolean(bool) override { return value(Kind::Other); }
    bool number_integer(number_integer_t) override { return value(Kind::Other); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::Other); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
    bool binary(binary_t&) override { return value(Kind::Other); }
    bool string(string_t& s) override {
        if (depth_ == 1 && urlMember_) out_.URL = s;
        return value(Kind::String);
    }

    bool start_object(std::size_t) override {
        if (depth_ > 0) value(Kind::Other);
        ++depth_;
        return !failed_;
    }
    bool key(string_t& name) override {
        // Only "url" exists in the record, so the exact and the case-blind
        // match pick the same member.
        urlMember_ = depth_ == 1 && equalFoldAscii(name, "url");
        return true;
    }
    bool end_object() override { return end(); }
    bool start_array(std::size_t) override {
        value(Kind::Other);
        ++depth_;
        return !failed_;
    }
    bool end_array() override { return end(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failed_ = true;
        return false;
    }

private:
    enum class Kind { Null, String, Other };

    // A scalar at the top must be null; a member named url must be a string
    // or null. Everything deeper is skipped whatever it holds.
    bool value(Kind kind) {
        if (depth_ == 0 && kind != Kind::Null) failed_ = true;
        if (depth_ == 1 && urlMember_ && kind == Kind::Other) failed_ = true;
        if (depth_ == 1) urlMember_ = false;
        return !failed_;
    }
    bool end() {
        --depth_;
        if (depth_ == 1) urlMember_ = false;
        return true;
    }

    CachedServer& out_;
    int depth_ = 0;
    bool urlMember_ = false;
    bool failed_ = false;
};

DiscoveryIo systemIo() {
    return DiscoveryIo{probeServer, writeStdout, kCachedServerFile};
}

}  // namespace

std::vector<std::string> candidateURLs() {
    const std::string host(kDefaultServerHost);
    const std::string lan(kDefaultServerLan);
    return {
        "https://" + host + ":8443", "https://" + lan + ":8443", "http://" + host + ":8085",
        "http://" + lan + ":8085",   "http://localhost:8085",
    };
}

std::string probeRequestURL(std::string_view baseURL) {
    while (!baseURL.empty() && baseURL.back() == '/')
        baseURL.remove_suffix(1);
    return std::string(baseURL) + "/api/rooms";
}

std::string encodeCachedServer(std::string_view url) {
    std::string out = "{\n  \"url\": ";
    appendJsonString(out, url);
    out += "\n}";
    return out;
}

std::optional<CachedServer> decodeCachedServer(std::string_view content) {
    // nlohmann skips a leading byte order mark; this file must not have one.
    if (content.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    // nlohmann takes a NUL byte for the end of the input; no valid document has one.
    if (content.find('\0') != std::string_view::npos) return std::nullopt;
    // Stray bytes inside a string read as U+FFFD rather than spoiling the file.
    const std::string text = tolerateNumbersAndSurrogates(replaceInvalidUtf8(content));
    CachedServer record;
    CachedServerReader reader(record);
    const bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                              /*strict=*/true);
    if (!ok || reader.failed()) return std::nullopt;
    return record;
}

bool probeServer(const std::string& baseURL, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The request runs on its own thread so that the deadline holds whatever the
    // client does; an attempt still running at the deadline ends by itself later
    // and nothing reuses it.
    auto result = std::make_shared<std::promise<std::optional<int>>>();
    std::future<std::optional<int>> status = result->get_future();
    try {
        std::thread([url = probeRequestURL(baseURL), limit, result] {
            result->set_value(fetchStatus(url, limit));
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    if (status.wait_until(deadline) != std::future_status::ready) return false;
    const std::optional<int> code = status.get();
    return code && *code == 200;
}

std::string autoDetectServer(const DiscoveryIo& io) {
    io.print("\U0001F50D Mencari server Rezura Rode di jaringan LAN...\n");
    const std::vector<std::string> candidates = candidateURLs();
    for (const std::string& url : candidates) {
        // No line end yet: the address stays on screen while it is being tried.
        io.print("   - Mengecek " + url + " ... ");
        if (io.probe(url, kProbeTimeLimit)) {
            io.print("[TERHUBUNG]\n");
            return url;
        }
        io.print("[Tidak merespon]\n");
    }
    io.print("\u26A0\uFE0F Server tidak otomatis menjawab, mencoba default: " + candidates.front() + "\n");
    return candidates.front();
}

void saveCachedURL(const std::string& url, const std::string& path) {
    writeWholeFile(path, encodeCachedServer(url));
}

std::string resolveServerURL(const std::string& urlOption, const DiscoveryIo& io) {
    if (!urlOption.empty()) return urlOption;

    if (std::optional<std::string> content = readWholeFile(io.cachePath)) {
        std::optional<CachedServer> cached = decodeCachedServer(*content);
        if (cached && !cached->URL.empty()) {
            if (io.probe(cached->URL, kProbeTimeLimit)) return cached->URL;
            io.print("\u26A0\uFE0F URL tersimpan (" + cached->URL +
                     ") tidak merespon di jaringan saat ini.\n");
        }
    }

    std::string url = autoDetectServer(io);
    saveCachedURL(url, io.cachePath);
    return url;
}

std::string resolveServerURL(const std::string& urlOption) {
    return resolveServerURL(urlOption, systemIo());
}

}  // namespace companion
