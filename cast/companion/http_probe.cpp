/*
 * Resolves a URL reference against a base by string work alone, with no network access and no
 * validation. Both texts are split into components, each part of the result is chosen from the
 * reference or the base, and the chosen parts are joined again. The components are views into the
 * caller's strings, which must stay alive meanwhile. New text is built only where paths are merged
 * or cleaned and in the final join.
 */
#include "http_probe.h"

#include <optional>

namespace companion {

namespace {

// The five components of RFC 3986 appendix B; an absent component differs
// from an empty one ("http://a/b?" has an empty query, "http://a/b" none).
struct Reference {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

bool isSchemeStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeChar(char c) {
    return isSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Only a well-formed scheme counts as one: "1a:b" is a relative path.
std::optional<std::string_view> schemeOf(std::string_view text) {
    if (text.empty() || !isSchemeStart(text[0])) return std::nullopt;
    // A '/' is not a scheme character, so in "a/b:c" the scan stops before the colon and the text
    // stays a relative path.
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == ':') return text.substr(0, i);
        if (!isSchemeChar(text[i])) return std::nullopt;
    }
    return std::nullopt;
}

Reference split(std::string_view text) {
    Reference r;
    // The fragment is cut first because it may contain '?', then the query. A ':' or "//" inside
    // either can then not be taken for a scheme or an authority.
    if (std::size_t hash = text.find('#'); hash != std::string_view::npos) {
        r.fragment = text.substr(hash + 1);
        text = text.substr(0, hash);
    }
    if (std::size_t question = text.find('?'); question != std::string_view::npos) {
        r.query = text.substr(question + 1);
        text = text.substr(0, question);
    }
    if ((r.scheme = schemeOf(text))) text.remove_prefix(r.scheme->size() + 1);
    if (text.substr(0, 2) == "//") {
        text.remove_prefix(2);
        const std::size_t end = text.find('/');
        r.authority = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    r.path = text;
    return r;
}

// Section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    std::string output;
    auto dropLastSegment = [&output] {
        // The slash goes with its segment, since the remaining input begins with one of its own.
        // An output that is already empty stays so, which stops surplus ".." segments at the root.
        const std::size_t slash = output.rfind('/');
        output.resize(slash == std::string::npos ? 0 : slash);
    };
    // Each turn shortens the input, so the loop ends. For "/a/b/../c" the output grows to "/a/b";
    // "/../c" then becomes "/c" and cuts the output to "/a", and the last turn gives "/a/c".
    while (!input.empty()) {
        if (input.substr(0, 3) == "../") {
            input.remove_prefix(3);
        } else if (input.substr(0, 2) == "./") {
            input.remove_prefix(2);
        } else if (input.substr(0, 3) == "/./") {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.substr(0, 4) == "/../") {
            input.remove_prefix(3);
            dropLastSegment();
        } else if (input == "/..") {
            input = "/";
            dropLastSegment();
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search starts at 1 so that a leading '/' moves together with the segment it
            // introduces.
            const std::size_t end = input.find('/', 1);
            output.append(input.substr(0, end));
            input = end == std::string_view::npos ? std::string_view() : input.substr(end);
        }
    }
    return output;
}

// Section 5.2.3.
std::string merge(const Reference& base, std::string_view path) {
    std::string merged;
    if (base.authority && base.path.empty()) {
        merged = "/";
    } else if (const std::size_t slash = base.path.rfind('/'); slash != std::string_view::npos) {
        merged = base.path.substr(0, slash + 1);
    }
    merged += path;
    return merged;
}

// Section 5.3.
std::string recompose(std::string_view scheme, std::optional<std::string_view> authority,
                      std::string_view path, std::optional<std::string_view> query,
                      std::optional<std::string_view> fragment) {
    std::string out(scheme);
    out += ':';
    if (authority) {
        out += "//";
        out += *authority;
    }
    out += path;
    // Presence decides, not length, so an empty query keeps its '?'.
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

}  // namespace

// Section 5.2.2, strict: a reference with the base's own scheme is absolute.
std::string resolveReference(std::string_view baseText, std::string_view referenceText) {
    const Reference base = split(baseText);
    const Reference ref = split(referenceText);
    if (ref.scheme)
        return recompose(*ref.scheme, ref.authority, removeDotSegments(ref.path), ref.query, ref.fragment);
    // The base is expected to be absolute, as it supplies the scheme here.
    const std::string_view scheme = base.scheme.value_or(std::string_view());
    if (ref.authority)
        return recompose(scheme, ref.authority, removeDotSegments(ref.path), ref.query, ref.fragment);
    if (ref.path.empty())
        return recompose(scheme, base.authority, base.path, ref.query ? ref.query : base.query, ref.fragment);
    const std::string path =
        ref.path[0] == '/' ? removeDotSegments(ref.path) : removeDotSegments(merge(base, ref.path));
    return recompose(scheme, base.authority, path, ref.query, ref.fragment);
}

}  // namespace companion
