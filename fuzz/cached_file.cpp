// Decoding of the cached server file's content, and its encoder read back.
#include "discovery.h"
#include "fuzz_check.h"
#include "base/text.h"
#include "text_support.h"

#include <cstdint>
#include <string>

using namespace companion;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);

    std::optional<CachedServer> decoded = decodeCachedServer(content);
    if (decoded) {
        FUZZ_CHECK(isValidUtf8(decoded->URL));
        // What is read can be written and read back unchanged.
        std::optional<CachedServer> again = decodeCachedServer(encodeCachedServer(decoded->URL));
        FUZZ_CHECK(again && again->URL == decoded->URL);
    }

    // Blanks around the value change nothing (a byte order mark must come first
    // to be refused, so it is left out of this check).
    if (content.substr(0, 3) != "\xEF\xBB\xBF") {
        std::optional<CachedServer> padded = decodeCachedServer(" \r\n\t" + std::string(content) + "\n ");
        FUZZ_CHECK(padded.has_value() == decoded.has_value());
        if (padded) FUZZ_CHECK(padded->URL == decoded->URL);
    }

    // Any bytes stored as a URL come back, invalid UTF-8 as U+FFFD.
    std::string encoded = encodeCachedServer(content);
    FUZZ_CHECK(encoded.rfind("{\n  \"url\": \"", 0) == 0 && encoded.ends_with("\"\n}"));
    std::optional<CachedServer> stored = decodeCachedServer(encoded);
    FUZZ_CHECK(stored && stored->URL == replaceInvalidUtf8(content));
    return 0;
}
