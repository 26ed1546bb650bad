#include "json.h"

#include "text.h"

#include <cmath>

namespace companion {

const char* shortEscape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return nullptr;
    }
}

void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = utf8SequenceLength(s, i);
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
                       (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
                out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                i += 3;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        if (const char* escape = shortEscape(c)) {
            out += escape;
            ++i;
            continue;
        }
        switch (c) {
            case '<':
            case '>':
            case '&':
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string jsonString(std::string_view s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

void JsonObjectWriter::key(std::string_view name) {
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

std::optional<ControlMessage> parseControlMessage(std::string_view payload) {
    // nlohmann skips a leading byte order mark; a strict reader refuses it.
    if (payload.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    bool finite = true;
    auto check = [&finite](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        if (event == nlohmann::json::parse_event_t::value && value.is_number_float() &&
            !std::isfinite(value.get<double>()))
            finite = false;
        return true;
    };
    std::string repaired;
    std::string_view text = payload;
    if (!isValidUtf8(payload)) {
        repaired = replaceInvalidUtf8(payload);
        text = repaired;
    }
    ControlMessage message = nlohmann::json::parse(text, check, /*allow_exceptions=*/false);
    if (message.is_discarded() || !finite) return std::nullopt;
    if (message.is_null()) return ControlMessage::object();
    if (!message.is_object()) return std::nullopt;
    return message;
}

namespace {
const nlohmann::json* member(const ControlMessage& message, const char* name) {
    auto it = message.find(name);
    return it == message.end() ? nullptr : &*it;
}
}  // namespace

std::optional<double> numberMember(const ControlMessage& message, const char* name) {
    const auto* value = member(message, name);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<std::string> stringMember(const ControlMessage& message, const char* name) {
    const auto* value = member(message, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> boolMember(const ControlMessage& message, const char* name) {
    const auto* value = member(message, name);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

}  // namespace companion
