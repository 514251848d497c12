/*
 * Splits URI references into parts, resolves them against a base and joins them again, and
 * converts between JSON Pointer text and its tokens. Resolution splits both texts, takes each part
 * from the reference or the base, cleans the path and joins the result. The functions share no
 * state. Percent decoding is a separate step that neither resolve_uri nor parse_pointer performs,
 * so an encoded fragment has to be decoded before it is parsed as a pointer.
 */
#include "core/json_schema_uri.hpp"

namespace kelm::core::jsonschema {
namespace {

// An absent part differs from an empty one: "a?" has an empty query and joins back as "a?", while
// "a" has none.
struct UriParts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

bool is_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (first) return false;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

UriParts split_uri(std::string_view s) {
    UriParts out;
    // The fragment is cut first and the query second, so a "?" after "#" stays in the fragment and
    // a ":" in either is not taken for the end of a scheme.
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        out.fragment = std::string(s.substr(hash + 1));
        s = s.substr(0, hash);
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
        out.query = std::string(s.substr(q + 1));
        s = s.substr(0, q);
    }
    // A colon ends a scheme only when all before it is scheme text. In "a/b:c" the slash rules
    // that out, so the whole text stays a path.
    if (auto colon = s.find(':'); colon != std::string_view::npos && colon > 0) {
        bool ok = true;
        for (std::size_t i = 0; i < colon && ok; ++i) ok = is_scheme_char(s[i], i == 0);
        if (ok) {
            out.scheme = std::string(s.substr(0, colon));
            s = s.substr(colon + 1);
        }
    }
    if (s.starts_with("//")) {
        s.remove_prefix(2);
        auto slash = s.find('/');
        out.authority = std::string(s.substr(0, slash));
        s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
    }
    out.path = std::string(s);
    return out;
}

std::string join_uri(const UriParts& u) {
    std::string out;
    if (u.scheme) out += *u.scheme + ":";
    if (u.authority) out += "//" + *u.authority;
    out += u.path;
    if (u.query) out += "?" + *u.query;
    if (u.fragment) out += "#" + *u.fragment;
    return out;
}

// Moves segments from the input to the output, and ".." takes the last one back. For "/a/b/../c"
// the output grows to "/a/b", shrinks to "/a" and ends as "/a/c".
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            auto cut = out.rfind('/');
            // With no segment left to drop the output just stays empty, so "/../a" gives "/a".
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // A leading slash belongs to its segment, so the search starts after it; from 0 it
            // would find that same slash and the loop would never advance.
            auto next = in.find('/', in.front() == '/' ? 1 : 0);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
        }
    }
    return out;
}

std::string merge_paths(const UriParts& base, std::string_view ref_path) {
    if (base.authority && base.path.empty()) return "/" + std::string(ref_path);
    // Replaces what follows the last slash of the base: "/a/b" with "c" gives "/a/c".
    auto slash = base.path.rfind('/');
    if (slash == std::string::npos) return std::string(ref_path);
    return base.path.substr(0, slash + 1) + std::string(ref_path);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string resolve_uri(std::string_view base_text, std::string_view ref_text) {
    const UriParts r = split_uri(ref_text);
    const UriParts base = split_uri(base_text);
    UriParts t;
    if (r.scheme) {
        t = r;
        t.path = remove_dot_segments(r.path);
    } else {
        if (r.authority) {
            t.authority = r.authority;
            t.path = remove_dot_segments(r.path);
            t.query = r.query;
        } else {
            // An empty reference path keeps the base path as it stands, and the base query too
            // unless the reference has its own. The base fragment is never inherited.
            if (r.path.empty()) {
                t.path = base.path;
                t.query = r.query ? r.query : base.query;
            } else {
                t.path = r.path.front() == '/' ? remove_dot_segments(r.path) : remove_dot_segments(merge_paths(base, r.path));
                t.query = r.query;
            }
            t.authority = base.authority;
        }
        t.scheme = base.scheme;
        t.fragment = r.fragment;
    }
    return join_uri(t);
}

std::pair<std::string, std::string> split_fragment(std::string_view uri) {
    auto hash = uri.find('#');
    if (hash == std::string_view::npos) return {std::string(uri), {}};
    return {std::string(uri.substr(0, hash)), std::string(uri.substr(hash + 1))};
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied through unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string escape_pointer_token(std::string_view token) {
    std::string out;
    append_pointer_token(out, token);
    // Drops the "/" that append_pointer_token puts in front.
    return out.substr(1);
}

void append_pointer_token(std::string& pointer, std::string_view token) {
    pointer.push_back('/');
    for (char c : token) {
        if (c == '~')
            pointer += "~0";
        else if (c == '/')
            pointer += "~1";
        else
            pointer.push_back(c);
    }
}

std::optional<std::vector<std::string>> parse_pointer(std::string_view pointer) {
    std::vector<std::string> tokens;
    // The empty pointer has no tokens, whereas "/" has one empty token.
    if (pointer.empty()) return tokens;
    if (pointer.front() != '/') return std::nullopt;
    pointer.remove_prefix(1);
    while (true) {
        auto slash = pointer.find('/');
        std::string_view raw = pointer.substr(0, slash);
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '~') {
                token.push_back(raw[i]);
                continue;
            }
            // Escapes are decoded in a single pass, so "~01" becomes "~1" and not "/". A "~"
            // before anything else, or at the end of a token, refuses the whole pointer.
            if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return std::nullopt;
            token.push_back(raw[i + 1] == '0' ? '~' : '/');
            ++i;
        }
        tokens.push_back(std::move(token));
        if (slash == std::string_view::npos) break;
        pointer.remove_prefix(slash + 1);
    }
    return tokens;
}

}  // namespace kelm::core::jsonschema
