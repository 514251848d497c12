// Scanning one DSL expression into tokens.
#include "dsl/dsl_lexer.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "dsl/dsl_number.hpp"

namespace kelm::dsl {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ident_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(char c) {
    return is_ident_start(c) || is_digit(c);
}
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The whole character at `i` for a message, U+FFFD when the bytes there are
// not UTF-8, so that messages stay valid text.
std::string char_at(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (lead >= 0xF0) {
        len = 4;
    } else if (lead >= 0xE0) {
        len = 3;
    } else if (lead >= 0xC0) {
        len = 2;
    }
    const std::string_view one = text.substr(i, len);
    if (one.size() == len && core::is_valid_utf8(one)) return std::string(one);
    return "\xEF\xBF\xBD";
}

// A run of digits and dots as a decimal number; "5." and ".5" read, a run
// with two dots does not. A value too large for a double is infinite and one
// too small is zero, as a decimal reader rounds them.
Result<double> read_number(std::string_view run) {
    double value = 0;
    auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
    if (end != run.data() + run.size()) return fail(fmt::format("bad number `{}`", run));
    if (ec == std::errc::result_out_of_range) {
        const std::string_view whole = run.substr(0, run.find('.'));
        const bool large = whole.find_first_not_of('0') != std::string_view::npos;
        return large ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (ec != std::errc{}) return fail(fmt::format("bad number `{}`", run));
    return value;
}

DslToken op_token(std::string_view op) {
    return DslToken{.kind = DslTokenKind::Op, .text = std::string(op)};
}

}  // namespace

Result<std::vector<DslToken>> dsl_tokenize(std::string_view text) {
    std::vector<DslToken> tokens;
    // Whether the last token was an identifier or a path segment written
    // right here, with no blank since, so that a dot now separates segments.
    bool after_segment = false;
    // Whether the last token was a dot written right here, so that a digit
    // now begins a numeric segment.
    bool after_dot = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const bool segment_before = after_segment;
        const bool dot_before = after_dot;
        after_segment = false;
        after_dot = false;
        if (is_blank(c)) {
            ++i;
            continue;
        }
        if (c == '"') {
            std::string value;
            std::size_t j = i + 1;
            bool closed = false;
            while (j < text.size()) {
                if (text[j] == '\\') {
                    if (j + 1 >= text.size()) break;
                    value += text[j + 1];
                    j += 2;
                } else if (text[j] == '"') {
                    closed = true;
                    break;
                } else {
                    value += text[j++];
                }
            }
            if (!closed) return fail("unterminated string");
            tokens.push_back(DslToken{.kind = DslTokenKind::Str, .text = std::move(value)});
            i = j + 1;
            continue;
        }
        if (c == '.' && segment_before) {
            tokens.push_back(op_token("."));
            after_dot = true;
            ++i;
            continue;
        }
        if (is_digit(c) && dot_before) {
            std::size_t j = i;
            while (j < text.size() && is_digit(text[j])) ++j;
            auto value = read_number(text.substr(i, j - i));
            if (!value) return fail(std::move(value.error()));
            // The digits as written name the member: "007" is not "7", and
            // a long serial keeps digits a double would lose.
            tokens.push_back(
                DslToken{.kind = DslTokenKind::Num, .num = *value, .text = std::string(text.substr(i, j - i))});
            after_segment = true;
            i = j;
            continue;
        }
        if (is_digit(c) || (c == '.' && i + 1 < text.size() && is_digit(text[i + 1]))) {
            std::size_t j = i;
            while (j < text.size() && (is_digit(text[j]) || text[j] == '.')) ++j;
            auto value = read_number(text.substr(i, j - i));
            if (!value) return fail(std::move(value.error()));
            tokens.push_back(DslToken{.kind = DslTokenKind::Num, .num = *value});
            i = j;
            continue;
        }
        if (is_ident_start(c)) {
            std::size_t j = i;
            while (j < text.size() && is_ident_char(text[j])) ++j;
            const std::string_view word = text.substr(i, j - i);
            if (word == "true" || word == "false") {
                tokens.push_back(DslToken{.kind = DslTokenKind::Bool, .flag = word == "true"});
            } else {
                tokens.push_back(DslToken{.kind = DslTokenKind::Ident, .text = std::string(word)});
            }
            after_segment = true;
            i = j;
            continue;
        }
        if (i + 1 < text.size()) {
            const std::string_view two = text.substr(i, 2);
            if (two == "&&" || two == "||" || two == "==" || two == "!=" || two == ">=" || two == "<=") {
                tokens.push_back(op_token(two));
                i += 2;
                continue;
            }
        }
        if (std::string_view("!()*+-./<>").find(c) != std::string_view::npos) {
            tokens.push_back(op_token(text.substr(i, 1)));
            after_dot = c == '.';
            ++i;
            continue;
        }
        return fail(fmt::format("unexpected char `{}`", char_at(text, i)));
    }
    if (tokens.empty()) return fail("empty expression");
    if (tokens.size() > kDslMaxTokens) {
        return fail(fmt::format("expression has {} tokens; the limit is {}", tokens.size(), kDslMaxTokens));
    }
    return tokens;
}

std::string dsl_token_debug(const DslToken& token) {
    auto quoted = [](std::string_view s) {
        std::string out = "\"";
        for (const char ch : s) {
            const auto b = static_cast<unsigned char>(ch);
            switch (ch) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (b < 0x20 || b == 0x7F) {
                        out += fmt::format("\\u{{{:x}}}", b);
                    } else {
                        out += ch;
                    }
            }
        }
        out += '"';
        return out;
    };
    switch (token.kind) {
        case DslTokenKind::Num: return fmt::format("Num({})", dsl_number_text(token.num));
        case DslTokenKind::Str: return "Str(" + quoted(token.text) + ")";
        case DslTokenKind::Bool: return token.flag ? "Bool(true)" : "Bool(false)";
        case DslTokenKind::Ident: return "Ident(" + quoted(token.text) + ")";
        case DslTokenKind::Op: return "Op(" + quoted(token.text) + ")";
    }
    return {};
}

}  // namespace kelm::dsl
