#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace companion {

// Appends s as a quoted JSON string: control characters, quote and backslash
// escaped, "<", ">", "&", U+2028 and U+2029 as \u escapes, and every byte that is
// not well-formed UTF-8 as \ufffd, so the text is safe inside HTML and script.
void appendJsonString(std::string& out, std::string_view s);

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

}  // namespace companion
