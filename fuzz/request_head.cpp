// The request-head parser over raw bytes: fed whole and in pieces of a size
// the first input byte chooses, it must reach the same verdict, consume no
// more than it was given, and only accept what it can stand behind.
#include "fuzz_check.h"
#include "http/http_request.h"

#include <cstdint>
#include <string>
#include <string_view>

using namespace companion;

namespace {

constexpr std::size_t kLimit = 4096;

struct Verdict {
    ParsedHead head;
    std::size_t consumed = 0;  // from the start of the input
};

Verdict parseInPieces(std::string_view input, std::size_t piece) {
    std::string buffer;
    std::size_t given = 0, dropped = 0, scanned = 0;
    while (true) {
        ParsedHead head = parseRequestHead(buffer, kLimit, scanned);
        if (head.outcome != ParsedHead::Outcome::Incomplete || given == input.size())
            return {head, dropped + head.consumed};
        FUZZ_CHECK(head.scanned + head.consumed <= buffer.size());
        buffer.erase(0, head.consumed);
        dropped += head.consumed;
        scanned = head.scanned;
        std::size_t n = std::min(piece, input.size() - given);
        buffer.append(input.substr(given, n));
        given += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 32;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    ParsedHead whole = parseRequestHead(input, kLimit);
    Verdict pieces = parseInPieces(input, piece);
    FUZZ_CHECK(whole.outcome == pieces.head.outcome);
    if (whole.outcome == ParsedHead::Outcome::Error) {
        FUZZ_CHECK(whole.error.status == pieces.head.error.status);
        FUZZ_CHECK(whole.error.detail == pieces.head.error.detail);
        const int status = whole.error.status;
        FUZZ_CHECK(status == 400 || status == 431 || status == 501 || status == 505);
    }
    if (whole.outcome != ParsedHead::Outcome::Complete) return 0;

    FUZZ_CHECK(whole.consumed == pieces.consumed && whole.consumed <= input.size());
    FUZZ_CHECK(whole.consumed <= kLimit + input.find_first_not_of("\r\n"));
    const Request& request = whole.request;
    FUZZ_CHECK(request.method == pieces.head.request.method && request.target == pieces.head.request.target);
    FUZZ_CHECK(!request.method.empty() && !request.target.empty());
    FUZZ_CHECK(request.version / 10 == 1 || (request.method == "PRI" && request.version == 20));
    FUZZ_CHECK(splitTarget(request.target).has_value());
    // The head ends with its blank line.
    std::string_view head = input.substr(0, whole.consumed);
    FUZZ_CHECK(head.size() >= 2 && head.back() == '\n');
    for (const auto& [name, value] : request.headers) {
        FUZZ_CHECK(!name.empty() && name.find_first_of(" \t\r\n:") == std::string_view::npos);
        FUZZ_CHECK(value.find_first_of("\r\n") == std::string_view::npos);
        FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '));
    }
    return 0;
}
