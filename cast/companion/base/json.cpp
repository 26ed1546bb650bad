#include "base/json.h"

#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace companion {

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

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The double a well-formed number text stands for; nullopt beyond a
// double's range. An integer zero is +0, whatever its sign.
std::optional<double> numberValue(std::string_view number) {
    const std::string bounded = number.size() <= kShortNumber ? std::string(number) : boundedNumber(number);
    const double value = std::strtod(bounded.c_str(), nullptr);
    if (!std::isfinite(value)) return std::nullopt;
    if (value == 0 && number.find_first_of(".eE") == std::string_view::npos) return 0.0;
    return value;
}

constexpr char32_t kReplacement = 0xFFFD;

char simpleEscape(char e) {
    switch (e) {
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return e;  // the quote, the backslash and the slash stand for themselves
    }
}

// The text of a string whose content checkedStringEnd accepted.
void decodeString(std::string_view raw, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '\\') {
            const std::size_t end = std::min(raw.find('\\', i), raw.size());
            walkUtf8(
                raw.substr(i, end - i), [&](char32_t, std::string_view bytes) { out += bytes; },
                [&](unsigned char) { appendUtf8(out, kReplacement); });
            i = end;
            continue;
        }
        if (raw[i + 1] != 'u') {
            out += simpleEscape(raw[i + 1]);
            i += 2;
            continue;
        }
        const unsigned unit = *hex4(raw, i + 2);
        i += 6;
        if (isHighSurrogate(unit) && raw.substr(i, 2) == "\\u") {
            if (const std::optional<unsigned> low = hex4(raw, i + 2); low && isLowSurrogate(*low)) {
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (*low - 0xDC00));
                i += 6;
                continue;
            }
        }
        appendUtf8(out, isHighSurrogate(unit) || isLowSurrogate(unit) ? kReplacement : unit);
    }
}

// One pass over the text with one bit of state per open array or object.
class JsonReader {
public:
    JsonReader(std::string_view text, JsonHandler& handler, const JsonReadRules& rules)
        : text_(text), handler_(handler), rules_(rules) {}

    bool read() {
        // A byte order mark would make the text fail at its first byte anyway;
        // saying so keeps the rule visible.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") return false;
        Want want = Want::Value;
        while (true) {
            skipBlanks();
            if (pos_ >= text_.size()) return false;
            const Step step = want == Want::CommaOrClose                      ? afterValue(want)
                              : want == Want::Key || want == Want::KeyOrClose ? memberName(want)
                                                                              : value(want);
            if (step == Step::Failed) return false;
            if (step == Step::Next) continue;
            if (open_.empty()) {
                skipBlanks();
                return pos_ == text_.size();
            }
            want = Want::CommaOrClose;
        }
    }

private:
    enum class Want { Value, ValueOrClose, Key, KeyOrClose, CommaOrClose };
    enum class Step { Failed, Next, ValueEnded };

    static Step ended(bool ok) { return ok ? Step::ValueEnded : Step::Failed; }

    // A value, or the close of an empty array.
    Step value(Want& want) {
        const char c = text_[pos_];
        if (c == ']' && want == Want::ValueOrClose) return ended(close());
        if (c == '[' || c == '{') {
            want = c == '[' ? Want::ValueOrClose : Want::KeyOrClose;
            return open(c == '[') ? Step::Next : Step::Failed;
        }
        return ended(scalar(c));
    }

    // A member's name and its colon, or the close of an empty object.
    Step memberName(Want& want) {
        const char c = text_[pos_];
        if (c == '}' && want == Want::KeyOrClose) return ended(close());
        if (c != '"' || !string(true)) return Step::Failed;
        skipBlanks();
        if (pos_ >= text_.size() || text_[pos_] != ':') return Step::Failed;
        ++pos_;
        want = Want::Value;
        return Step::Next;
    }

    // The comma before the next element, or the close of the array or object.
    Step afterValue(Want& want) {
        const char c = text_[pos_];
        if (c == ',') {
            ++pos_;
            want = open_.back() ? Want::Value : Want::Key;
            return Step::Next;
        }
        if (c != (open_.back() ? ']' : '}')) return Step::Failed;
        return ended(close());
    }

    static constexpr std::size_t kLoud = static_cast<std::size_t>(-1);

    // Inside an array or object that a shallow reading hands on empty.
    bool quiet() const { return open_.size() > quietFrom_; }

    void skipBlanks() {
        while (pos_ < text_.size() && isBlank(text_[pos_]))
            ++pos_;
    }

    bool open(bool array) {
        ++pos_;
        const bool report = !quiet();
        if (report && rules_.shallow && !open_.empty()) quietFrom_ = open_.size();
        open_.push_back(array);
        return !report || (array ? handler_.startArray() : handler_.startObject());
    }

    bool close() {
        ++pos_;
        const bool array = open_.back();
        open_.pop_back();
        if (open_.size() > quietFrom_) return true;
        quietFrom_ = kLoud;
        return array ? handler_.endArray() : handler_.endObject();
    }

    bool scalar(char c) {
        if (c == '"') return string(false);
        if (c == '-' || isDigit(c)) return number();
        for (std::string_view literal : {"true", "false", "null"}) {
            if (text_.substr(pos_, literal.size()) != literal) continue;
            pos_ += literal.size();
            if (quiet()) return true;
            return literal == "null" ? handler_.null() : handler_.boolean(literal == "true");
        }
        return false;
    }

    bool string(bool isKey) {
        const std::optional<std::size_t> close = checkedStringEnd(text_, pos_ + 1);
        if (!close) return false;
        const std::string_view raw = text_.substr(pos_ + 1, *close - pos_ - 1);
        pos_ = *close + 1;
        if (quiet()) return true;
        std::string_view value = kLongJsonStringPlaceholder;
        if (!rules_.shallow || raw.size() <= kLongJsonString) {
            decodeString(raw, decoded_);
            value = decoded_;
        }
        return isKey ? handler_.key(value) : handler_.string(value);
    }

    bool number() {
        const std::size_t end = numberEnd(text_, pos_);
        if (end == pos_ || (end < text_.size() && isNumberChar(text_[end]))) return false;
        const std::string_view number = text_.substr(pos_, end - pos_);
        pos_ = end;
        if (rules_.numbersAsZero) return quiet() || handler_.number(0);
        const std::optional<double> value = numberValue(number);
        if (!value) return false;
        return quiet() || handler_.number(*value);
    }

    std::string_view text_;
    JsonHandler& handler_;
    const JsonReadRules& rules_;
    std::size_t pos_ = 0;
    std::vector<bool> open_;  // the open levels, true for an array
    std::size_t quietFrom_ = kLoud;
    std::string decoded_;  // the last string read
};

}  // namespace

bool readJson(std::string_view text, JsonHandler& handler, const JsonReadRules& rules) {
    return JsonReader(text, handler, rules).read();
}

}  // namespace companion
