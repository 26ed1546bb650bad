#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace companion {

// ASCII letter case only: protocol names and tokens, never user text.
char lowerAscii(char c);
std::string lowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);

// The value of a hexadecimal digit, or -1.
int hexValue(char c);
// "%XX" escapes decoded; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte
// there does not start one (overlong forms, surrogates and values above U+10FFFF
// are not well formed).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);
// The code point of the well-formed sequence of length n at s[i], n being what
// utf8SequenceLength gave.
char32_t utf8CodePoint(std::string_view s, std::size_t i, std::size_t n);

// The one walk over UTF-8 under every escaper: character(code point, its
// bytes) for each well-formed sequence, invalid(byte) for each byte that does
// not start one.
template <typename Character, typename Invalid>
void walkUtf8(std::string_view s, Character&& character, Invalid&& invalid) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : utf8SequenceLength(s, i);
        if (n == 0) {
            invalid(c);
            ++i;
            continue;
        }
        character(n == 1 ? char32_t{c} : utf8CodePoint(s, i, n), s.substr(i, n));
        i += n;
    }
}

// Appends the UTF-8 bytes of a code point.
void appendUtf8(std::string& out, char32_t cp);

bool isValidUtf8(std::string_view s);

// Appends "\u" and four lower-case hex digits.
void appendUnicodeEscape(std::string& out, char32_t unit);
// Appends "\x" and two lower-case hex digits.
void appendByteEscape(std::string& out, unsigned char byte);

// The backslash escape of a quote, a backslash, or one of \b \f \n \r \t;
// nullptr for every other byte.
const char* shortEscape(unsigned char c);

// Text in double quotes with backslash escapes for quotes, backslashes and
// characters that do not print, and \x escapes for bytes that are not UTF-8.
std::string quoteText(std::string_view text);

}  // namespace companion
