#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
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

// A control message: a JSON object whose numbers are all read as doubles.
using ControlMessage = nlohmann::json;

// Exactly one JSON value with optional white space around it; null reads as an
// empty object. Anything else than an object, malformed text, or a number beyond
// the range of a double gives nullopt. Invalid UTF-8 inside strings reads as
// U+FFFD; of duplicate members the last wins.
std::optional<ControlMessage> parseControlMessage(std::string_view payload);

// Members of the wrong JSON type count as absent.
std::optional<double> numberMember(const ControlMessage& message, const char* name);
std::optional<std::string> stringMember(const ControlMessage& message, const char* name);
std::optional<bool> boolMember(const ControlMessage& message, const char* name);

}  // namespace companion
