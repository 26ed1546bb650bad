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
bool isValidUtf8(std::string_view s);
// Each byte that is not part of well-formed UTF-8 becomes U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);

}  // namespace companion
