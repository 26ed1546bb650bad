#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace companion {

// The backslash escape of a quote, a backslash, or one of \b \f \n \r \t;
// nullptr for every other byte.
const char* shortEscape(unsigned char c);

// Appends s as a quoted JSON string: control characters, quote and backslash
// escaped, "<", ">", "&", U+2028 and U+2029 as \u escapes, and every byte that is
// not well-formed UTF-8 as \ufffd, so the text is safe inside HTML and script.
void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);

// Writes a compact JSON object member by member, in the order of the calls.
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    JsonObjectWriter& string(std::string_view name, std::string_view value);
    JsonObjectWriter& integer(std::string_view name, std::int64_t value);
    JsonObjectWriter& boolean(std::string_view name, bool value);
    // value must already be JSON text.
    JsonObjectWriter& raw(std::string_view name, std::string_view value);
    void close() { out_ += '}'; }

private:
    void key(std::string_view name);
    std::string& out_;
    bool first_ = true;
};

// The reading rules shared by every JSON text the program reads: exactly one
// value with optional white space around it, no byte order mark, a NUL byte
// anywhere makes the text malformed, invalid UTF-8 inside a string reads as
// U+FFFD, and so does a \u escape of a lone surrogate. Members come to the
// handler in document order, so a later duplicate wins where the handler
// stores them. The parse is iterative: nesting costs one bit a level, no stack.
using JsonHandler = nlohmann::json_sax<nlohmann::json>;

struct JsonReadRules {
    // Every number reads as 0: for texts whose numbers only count for their
    // type, so that one beyond the range of a double spoils nothing.
    bool numbersAsZero = false;
    // For handlers that read only the members of the top-level object and
    // compare strings only with short names: a string of more than
    // kLongJsonString bytes of text arrives as kLongJsonStringPlaceholder, and
    // an array or object inside a member as an empty one, after being checked
    // whole. Such handlers lose nothing, and the reading costs a bit per
    // nesting level and no copy of anything long.
    bool shallow = false;
};

inline constexpr std::size_t kLongJsonString = 256;
inline constexpr std::string_view kLongJsonStringPlaceholder = "(a long string, read as a placeholder)";

// False when the text breaks the rules or the handler stopped the reading.
bool readJson(std::string_view text, JsonHandler& handler, const JsonReadRules& rules);

}  // namespace companion
