#pragma once

#include <cstddef>
#include <string_view>

namespace companion {

// What a reading reports, in document order; each call may return false to
// stop the reading there. Texts are valid UTF-8 and live only for the call.
class JsonHandler {
public:
    virtual ~JsonHandler() = default;
    virtual bool null() = 0;
    virtual bool boolean(bool value) = 0;
    virtual bool number(double value) = 0;
    virtual bool string(std::string_view value) = 0;
    virtual bool key(std::string_view name) = 0;
    virtual bool startObject() = 0;
    virtual bool endObject() = 0;
    virtual bool startArray() = 0;
    virtual bool endArray() = 0;
};

// The reading rules shared by every JSON text the program reads: exactly one
// value with optional white space around it, no byte order mark, a NUL byte
// anywhere makes the text malformed, invalid UTF-8 inside a string reads as
// U+FFFD, and so does a \u escape of a lone surrogate. Numbers read as the
// nearest double; one beyond a double's range makes the text malformed.
// Members come in document order, so a later duplicate wins where the handler
// stores them. The reading is iterative: nesting costs one bit a level.
struct JsonReadRules {
    // Every number reads as 0: for texts whose numbers only count for their
    // type, so that one beyond the range of a double spoils nothing.
    bool numbersAsZero = false;
    // For handlers that read only the members of the top-level value and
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
