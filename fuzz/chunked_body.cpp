// The chunked-body decoder over raw bytes: fed whole and in pieces of a size
// the first input byte chooses, it must end in the same state having
// consumed the same bytes, never past the body's end.
#include "fuzz_check.h"
#include "http/http_request.h"

#include <cstdint>
#include <string_view>

using namespace companion;

namespace {

struct Run {
    ChunkedDecoder decoder;
    std::size_t consumed = 0;
};

Run decode(std::string_view input, std::size_t piece) {
    Run run;
    while (run.consumed < input.size() && !run.decoder.done() && !run.decoder.failed()) {
        std::size_t n = std::min(piece, input.size() - run.consumed);
        std::size_t used = run.decoder.feed(input.substr(run.consumed, n));
        FUZZ_CHECK(used <= n);
        run.consumed += used;
        if (used < n) {
            // Only an end or a fault stops a feed early.
            FUZZ_CHECK(run.decoder.done() || run.decoder.failed());
            break;
        }
    }
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 32;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    Run whole = decode(input, input.size() + 1);
    Run pieces = decode(input, piece);
    FUZZ_CHECK(whole.decoder.state() == pieces.decoder.state());
    FUZZ_CHECK(whole.decoder.dataBytes() == pieces.decoder.dataBytes());
    FUZZ_CHECK(whole.decoder.dataBytes() <= input.size());
    if (whole.decoder.done()) {
        FUZZ_CHECK(whole.consumed == pieces.consumed);
        // A body ends with the blank line after its last chunk or trailer.
        FUZZ_CHECK(whole.consumed >= 4 && input[whole.consumed - 1] == '\n');
    }
    return 0;
}
