/*
 * Builds JSON directly in the caller's string, with no tree in between. Each member method has
 * key() write the separator and the escaped name, then appends its value and returns the writer
 * for chaining. The object is complete only after close().
 */
#include "base/json_write.h"

#include "base/text.h"

namespace companion {

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    walkUtf8(
        s,
        [&](char32_t cp, std::string_view bytes) {
            // The range check comes before the cast: U+0122 cut to one byte would be 0x22, a
            // quote.
            if (const char* escape = cp < 0x80 ? shortEscape(static_cast<unsigned char>(cp)) : nullptr)
                out += escape;
            else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029)
                appendUnicodeEscape(out, cp);
            else
                out += bytes;
        },
        [&](unsigned char) { out += "\\ufffd"; });
    out += '"';
}

void JsonObjectWriter::key(std::string_view name) {
    // The comma goes before every member but the first, giving {"a":"x","b":2} with none trailing.
    if (!first_) out_ += ',';
    first_ = false;
    appendJsonString(out_, name);
    out_ += ':';
}

JsonObjectWriter& JsonObjectWriter::string(std::string_view name, std::string_view value) {
    key(name);
    appendJsonString(out_, value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::integer(std::string_view name, std::int64_t value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    return *this;
}

JsonObjectWriter& JsonObjectWriter::raw(std::string_view name, std::string_view value) {
    key(name);
    out_ += value;
    return *this;
}

}  // namespace companion
