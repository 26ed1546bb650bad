#include "json.h"

#include "text.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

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

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isNumberChar(char c) {
    return isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// End of the JSON number that starts at i, or i when none does.
std::size_t numberEnd(std::string_view text, std::size_t i) {
    std::size_t j = i;
    if (j < text.size() && text[j] == '-') ++j;
    if (j >= text.size() || !isDigit(text[j])) return i;
    if (text[j] == '0')
        ++j;
    else
        while (j < text.size() && isDigit(text[j]))
            ++j;
    if (j + 1 < text.size() && text[j] == '.' && isDigit(text[j + 1])) {
        j += 2;
        while (j < text.size() && isDigit(text[j]))
            ++j;
    }
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < text.size() && isDigit(text[k])) {
            while (k < text.size() && isDigit(text[k]))
                ++k;
            j = k;
        }
    }
    return j;
}

// The code unit of the four hex digits at i, if there are four.
std::optional<unsigned> hex4(std::string_view text, std::size_t i) {
    if (i + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        const int digit = hexValue(text[k]);
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<unsigned>(digit);
    }
    return value;
}

bool isHighSurrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Where the string whose content starts at i ends (its closing quote); nullopt
// when it is not closed or holds what the parser refuses: a raw control
// character or a bad escape. Lone surrogates and invalid UTF-8 are fine, they
// read as U+FFFD.
std::optional<std::size_t> checkedStringEnd(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') return i;
        if (c < 0x20) return std::nullopt;
        if (c != '\\') {
            ++i;
            continue;
        }
        const char e = i + 1 < text.size() ? text[i + 1] : '\0';
        if (e == 'u') {
            if (!hex4(text, i + 2)) return std::nullopt;
            i += 6;
        } else if (e != '\0' && std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A number of any length as at most this many significant digits, plus one
// nonzero digit when a nonzero one was dropped, and a bounded exponent. A
// double is correctly rounded from 768 significant digits and whether any
// nonzero digit follows, so the value read stays exactly the same.
constexpr std::size_t kSignificantDigits = 800;
constexpr std::size_t kShortNumber = 64;
constexpr std::int64_t kExponentLimit = 999999;

std::string boundedNumber(std::string_view number) {
    std::size_t i = 0;
    const bool negative = number[0] == '-';
    if (negative) ++i;
    std::string digits;
    bool dropped = false;
    std::int64_t integerDigits = 0;
    std::int64_t leadingZeros = 0;
    auto digit = [&](char c) {
        if (digits.empty() && c == '0') {
            ++leadingZeros;
        } else if (digits.size() < kSignificantDigits) {
            digits += c;
        } else if (c != '0') {
            dropped = true;
        }
    };
    for (; i < number.size() && isDigit(number[i]); ++i, ++integerDigits)
        digit(number[i]);
    if (i < number.size() && number[i] == '.')
        for (++i; i < number.size() && isDigit(number[i]); ++i)
            digit(number[i]);
    std::int64_t exponent = 0;
    if (i < number.size()) {
        const bool negativeExponent = number[i + 1] == '-';
        i += (number[i + 1] == '-' || number[i + 1] == '+') ? 2 : 1;
        // Beyond the limit the value is infinite or zero whatever the digits.
        for (; i < number.size(); ++i)
            exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), 4 * kExponentLimit);
        if (negativeExponent) exponent = -exponent;
    }
    if (digits.empty()) return negative ? "-0.0" : "0";
    if (dropped) digits += '1';
    // The value is 0.digits times ten to this power.
    const std::int64_t power =
        std::clamp<std::int64_t>(integerDigits - leadingZeros + exponent, -kExponentLimit, kExponentLimit);
    return (negative ? "-0." : "0.") + digits + "e" + std::to_string(power);
}

// Whether the number text is well formed but beyond the range of a double.
bool overflows(std::string_view number) {
    const std::string bounded = number.size() <= kShortNumber ? std::string(number) : boundedNumber(number);
    double value = 0;
    const auto [end, error] = std::from_chars(bounded.data(), bounded.data() + bounded.size(), value);
    if (error != std::errc::result_out_of_range) return false;
    // Out of range is also a value too small for a double, which reads as 0:
    // the exponent tells which. Only values near 1e±308 get here.
    const std::size_t e = bounded.find_first_of("eE");
    return e != std::string::npos && bounded[e + 1] != '-';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Checks the array or object that starts at i, as the parser would, without
// keeping anything but one bit per open level; returns where it ends, or
// nullopt when it is malformed or not closed.
std::optional<std::size_t> checkedNestedEnd(std::string_view text, std::size_t i) {
    enum class Expect { ValueOrClose, Value, KeyOrClose, Key, Colon, CommaOrClose };
    std::vector<bool> arrays;  // the open levels, true for an array
    Expect expect = Expect::Value;
    while (true) {
        while (i < text.size() && isBlank(text[i]))
            ++i;
        if (i >= text.size()) return std::nullopt;
        const char c = text[i];
        bool value = false;  // a whole value ended at i
        switch (expect) {
            case Expect::ValueOrClose:
            case Expect::Value:
                if (c == ']' && expect == Expect::ValueOrClose) {
                    arrays.pop_back();
                    ++i;
                    value = true;
                } else if (c == '[' || c == '{') {
                    arrays.push_back(c == '[');
                    ++i;
                    expect = c == '[' ? Expect::ValueOrClose : Expect::KeyOrClose;
                } else if (c == '"') {
                    const std::optional<std::size_t> close = checkedStringEnd(text, i + 1);
                    if (!close) return std::nullopt;
                    i = *close + 1;
                    value = true;
                } else if (c == '-' || isDigit(c)) {
                    const std::size_t end = numberEnd(text, i);
                    if (end == i || (end < text.size() && isNumberChar(text[end]))) return std::nullopt;
                    if (overflows(text.substr(i, end - i))) return std::nullopt;
                    i = end;
                    value = true;
                } else {
                    std::string_view literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
                    if (text.substr(i, literal.size()) != literal) return std::nullopt;
                    i += literal.size();
                    value = true;
                }
                break;
            case Expect::KeyOrClose:
            case Expect::Key:
                if (c == '}' && expect == Expect::KeyOrClose) {
                    arrays.pop_back();
                    ++i;
                    value = true;
                } else if (c == '"') {
                    const std::optional<std::size_t> close = checkedStringEnd(text, i + 1);
                    if (!close) return std::nullopt;
                    i = *close + 1;
                    expect = Expect::Colon;
                } else {
                    return std::nullopt;
                }
                break;
            case Expect::Colon:
                if (c != ':') return std::nullopt;
                ++i;
                expect = Expect::Value;
                break;
            case Expect::CommaOrClose:
                if (c == ',') {
                    expect = arrays.back() ? Expect::Value : Expect::Key;
                } else if (c == (arrays.back() ? ']' : '}')) {
                    arrays.pop_back();
                    value = true;
                } else {
                    return std::nullopt;
                }
                ++i;
                break;
        }
        if (value) {
            if (arrays.empty()) return i;
            expect = Expect::CommaOrClose;
        }
    }
}

constexpr std::string_view kQuotedLongString = "\"(a long string, read as a placeholder)\"";
static_assert(kQuotedLongString.substr(1, kQuotedLongString.size() - 2) == kLongJsonStringPlaceholder);
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";
// Not valid anywhere between tokens, so the reading fails right there.
constexpr std::string_view kFault = "\x01";

// The text as the JSON parser sees it, made on the fly in pieces: runs of the
// original text and small replacements, never a copy of the whole. The
// parser also keeps every character since its last string or number, so a
// run of white space reaches it as one blank.
class JsonInput {
public:
    JsonInput(std::string_view text, const JsonReadRules& rules) : text_(text), rules_(rules) {}

    bool atEnd() {
        if (out_ != outEnd_) return false;
        refill();
        return out_ == outEnd_;
    }
    char current() const { return *out_; }
    void advance() { ++out_; }

private:
    void emit(std::string_view bytes) {
        out_ = bytes.data();
        outEnd_ = bytes.data() + bytes.size();
    }
    void pass(std::size_t count) {
        emit(text_.substr(pos_, count));
        pos_ += count;
    }
    void fault() {
        emit(kFault);
        pos_ = text_.size();
    }

    void refill() {
        if (pos_ >= text_.size()) return;
        if (inString_)
            stringPiece();
        else
            valuePiece();
    }

    static bool special(char c) {
        return c == '"' || c == '-' || isDigit(c) || c == '\0' || isBlank(c) || c == '[' || c == '{' ||
               c == ']' || c == '}';
    }

    void valuePiece() {
        const char c = text_[pos_];
        if (c == '"') return stringStart();
        if (c == '-' || isDigit(c)) return number();
        // The parser would take a NUL for the end of the text.
        if (c == '\0') return fault();
        if (isBlank(c)) {
            while (pos_ < text_.size() && isBlank(text_[pos_]))
                ++pos_;
            return emit(" ");
        }
        if (c == '[' || c == '{') return open();
        if (c == ']' || c == '}') {
            if (depth_ > 0) --depth_;
            return pass(1);
        }
        std::size_t end = pos_ + 1;
        while (end < text_.size() && !special(text_[end]))
            ++end;
        pass(end - pos_);
    }

    void open() {
        if (!rules_.shallow || depth_ == 0) {
            ++depth_;
            return pass(1);
        }
        const std::optional<std::size_t> end = checkedNestedEnd(text_, pos_);
        if (!end) return fault();
        emit(text_[pos_] == '[' ? "[]" : "{}");
        pos_ = *end;
    }

    void number() {
        const std::size_t end = numberEnd(text_, pos_);
        // A minus sign belongs to a number, and no valid text has a number
        // character right after one; the parser would judge a replacement.
        if (end == pos_ || (end < text_.size() && isNumberChar(text_[end]))) return fault();
        if (rules_.numbersAsZero) {
            pos_ = end;
            return emit("0");
        }
        if (end - pos_ <= kShortNumber) return pass(end - pos_);
        pending_ = boundedNumber(text_.substr(pos_, end - pos_));
        pos_ = end;
        emit(pending_);
    }

    void stringStart() {
        if (rules_.shallow) {
            // Looked at whole once, as the parser would check it: a long one
            // is handed on as the placeholder, a malformed one ends the reading.
            const std::optional<std::size_t> close = checkedStringEnd(text_, pos_ + 1);
            if (!close) return fault();
            if (*close - pos_ - 1 > kLongJsonString) {
                pos_ = *close + 1;
                return emit(kQuotedLongString);
            }
        }
        inString_ = true;
        pass(1);
    }
    void stringPiece() {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            inString_ = false;
            return pass(1);
        }
        if (c == '\\') return escape();
        if (c >= 0x80) {
            const std::size_t n = utf8SequenceLength(text_, pos_);
            if (n > 0) return pass(n);
            ++pos_;
            return emit(kReplacement);
        }
        std::size_t end = pos_ + 1;
        while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' &&
               static_cast<unsigned char>(text_[end]) < 0x80)
            ++end;
        pass(end - pos_);
    }

    void escape() {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == 'u') {
            if (const std::optional<unsigned> unit = hex4(text_, pos_ + 2)) {
                if (isHighSurrogate(*unit) && text_.substr(pos_ + 6, 2) == "\\u") {
                    const std::optional<unsigned> low = hex4(text_, pos_ + 8);
                    if (low && isLowSurrogate(*low)) return pass(12);
                }
                if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
                    pos_ += 6;
                    return emit(kReplacementEscape);
                }
                return pass(6);
            }
        }
        pass(std::min<std::size_t>(2, text_.size() - pos_));
    }

    std::string_view text_;
    JsonReadRules rules_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    const char* out_ = nullptr;
    const char* outEnd_ = nullptr;
    std::string pending_;
    bool inString_ = false;
};

// What the parser reads: one character at a time from the input.
class JsonInputIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    JsonInputIterator() = default;
    explicit JsonInputIterator(JsonInput& input) : input_(&input) {}

    char operator*() const { return input_->current(); }
    JsonInputIterator& operator++() {
        input_->advance();
        return *this;
    }
    // Only ever compared with the end.
    bool operator==(const JsonInputIterator& other) const { return atEnd() == other.atEnd(); }
    bool operator!=(const JsonInputIterator& other) const { return !(*this == other); }

private:
    bool atEnd() const { return input_ == nullptr || input_->atEnd(); }
    JsonInput* input_ = nullptr;
};

}  // namespace

bool readJson(std::string_view text, JsonHandler& handler, const JsonReadRules& rules) {
    // The parser would skip a byte order mark; these texts must not have one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return false;
    JsonInput input(text, rules);
    return nlohmann::json::sax_parse(JsonInputIterator(input), JsonInputIterator(), &handler,
                                     nlohmann::json::input_format_t::json, /*strict=*/true);
}

}  // namespace companion
