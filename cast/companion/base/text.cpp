/*
 * Text helpers that depend on no locale and keep no state between calls: ASCII case folding, hex
 * and percent decoding, UTF-8 reading and writing, and escaping for output. utf8SequenceLength
 * decides what is well formed, utf8CodePoint relies on that answer without checking again, and
 * walkUtf8 in the header pairs the two for isValidUtf8 and quoteText. The append functions add to
 * the caller's string and leave what it already holds.
 */
#include "base/text.h"

namespace companion {

// Bytes from 0x80 up pass through unchanged, so folding a UTF-8 string cannot damage its
// multi-byte sequences.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lowerAscii(c);
    return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A '+' stays a '+', and the result
// may hold NUL or bytes that are not UTF-8, which a caller has to expect.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: for "%4" the size is 2 and i + 2 is 2, so it is
        // refused before text[2] is read.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own ++i steps over the '%'.
        i += 2;
    }
    return out;
}

// The caller must pass i below s.size(), since the first byte is read unchecked.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t need;
    // Allowed range of the second byte, narrowed below for the four lead bytes where the full
    // range would admit ill-formed values.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only spell values below 0x80,
    // which fit in one byte.
    if (c < 0xC2) return 0;
    if (c < 0xE0) {
        need = 2;
    } else if (c < 0xF0) {
        need = 3;
        // E0 80 to E0 9F would spell values below 0x800, which two bytes can hold.
        if (c == 0xE0) lo = 0xA0;
        // ED A0 would begin at U+D800, the first surrogate.
        if (c == 0xED) hi = 0x9F;
    } else if (c < 0xF5) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        // F4 90 would already be U+110000, one past the last code point.
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the later bytes are read; the subtraction cannot wrap while i is below the
    // size.
    if (s.size() - i < need) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < need; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return need;
}

// Strips the length bits from the lead byte and joins six bits from each later one: E2 82 AC gives
// 0x2000 | 0x80 | 0x2C, which is U+20AC. The cast through unsigned char keeps bytes from 0x80 up
// from being sign-extended.
char32_t utf8CodePoint(std::string_view s, std::size_t i, std::size_t n) {
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    if (n == 1) return b(0);
    if (n == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    if (n == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// The value is not checked: a surrogate would come out as three bytes that utf8SequenceLength
// refuses.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isValidUtf8(std::string_view s) {
    bool valid = true;
    // The walk runs to the end even after a bad byte; empty text is valid.
    walkUtf8(
        s, [](char32_t, std::string_view) {}, [&](unsigned char) { valid = false; });
    return valid;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Code points that are valid but do not print.
bool isHiddenCodePoint(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

// Writes only the low 16 bits, so a code point above U+FFFF does not fit in one call. The hidden
// ones quoteText passes end at U+FFFB.
void appendUnicodeEscape(std::string& out, char32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHexDigits[(unit >> shift) & 0xF];
}

void appendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
}

// The results are string literals, so the pointers stay valid and need no freeing.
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

std::string quoteText(std::string_view text) {
    std::string out = "\"";
    walkUtf8(
        text,
        [&](char32_t cp, std::string_view bytes) {
            if (cp >= 0x80) {
                if (isHiddenCodePoint(cp))
                    appendUnicodeEscape(out, cp);
                else
                    out += bytes;
            } else if (const char* escape = shortEscape(static_cast<unsigned char>(cp))) {
                out += escape;
            } else if (cp == '\a') {
                // shortEscape does not cover \a and \v, so they are caught here before the
                // control-character branch would write them as \x07 and \x0b.
                out += "\\a";
            } else if (cp == '\v') {
                out += "\\v";
            } else if (cp < 0x20 || cp == 0x7F) {
                appendByteEscape(out, static_cast<unsigned char>(cp));
            } else {
                out += static_cast<char>(cp);
            }
        },
        [&](unsigned char byte) { appendByteEscape(out, byte); });
    out += '"';
    return out;
}

}  // namespace companion
