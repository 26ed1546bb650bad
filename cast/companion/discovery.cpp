#include "discovery.h"

#include "base/console.h"

#include "defaults.h"
#include "base/platform.h"
#include "http_probe.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"

#include <cstdio>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace companion {

namespace {

// Walks the document in order so that repeated "url" members apply one after
// another, as a streaming decoder would; a DOM would keep only one of them.
class CachedServerReader : public JsonHandler {
public:
    explicit CachedServerReader(CachedServer& out) : out_(out) {}

    bool failed() const { return failed_; }

    bool null() override { return value(Kind::Null); }
    bool boolean(bool) override { return value(Kind::Other); }
    bool number(double) override { return value(Kind::Other); }
    bool string(std::string_view s) override {
        if (depth_ == 1 && urlMember_) out_.URL = s;
        return value(Kind::String);
    }

    bool startObject() override {
        if (depth_ > 0) value(Kind::Other);
        ++depth_;
        return !failed_;
    }
    bool key(std::string_view name) override {
        // Only "url" exists in the record, so the exact and the case-blind
        // match pick the same member.
        urlMember_ = depth_ == 1 && equalFoldAscii(name, "url");
        return true;
    }
    bool endObject() override { return end(); }
    bool startArray() override {
        value(Kind::Other);
        ++depth_;
        return !failed_;
    }
    bool endArray() override { return end(); }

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
    return DiscoveryIo{probeServer, [](std::string_view text) { consoleOut(std::string(text)); },
                       kCachedServerFile};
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
    CachedServer record;
    CachedServerReader reader(record);
    // Numbers in this file only ever count for their type, so one beyond the
    // range of a double spoils nothing.
    JsonReadRules rules;
    rules.numbersAsZero = true;
    if (!readJson(content, reader, rules) || reader.failed()) return std::nullopt;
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
    replaceOwnFile(path, encodeCachedServer(url));
}

std::string resolveServerURL(const std::string& urlOption, const DiscoveryIo& io) {
    if (!urlOption.empty()) return urlOption;

    // A file planted by somebody else would choose the server whose page may
    // drive this desktop: only this user's own file is read.
    if (std::optional<std::string> content = readOwnFile(io.cachePath, kCachedServerFileLimit)) {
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
