/*
 * Turns a sql node's query into a statement with numbered parameters, or into the first error
 * found. compile_sql_query trims the text, checks the other settings, then has scan_statement walk
 * the text once to find quotes, comments and forbidden constructs. After that,
 * render_sql_placeholders replaces the placeholders. The renderer knows nothing about quotes or
 * comments, so it relies on the scan having refused placeholders inside them; swapping the two
 * steps would number placeholders within literals.
 */
#include "nodes/sql/sql_query.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/model/id_rule.hpp"
#include "flow/model/setting_checks.hpp"
#include "secrets/secret_ref.hpp"

namespace kelm::pipeline::nodes::sql {
namespace {

constexpr auto npos = std::string_view::npos;

// Plain range comparisons depend on no locale and do not match the bytes of multi-byte UTF-8
// characters, which may be negative as char.
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_tag_char(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
}

// What the scan saw outside quotes and comments, and the first placeholder
// it saw inside one.
struct ScanFindings {
    bool semicolon = false;
    bool positional = false;
    // The text between the braces, untrimmed, for the error message.
    std::optional<std::string> quoted_placeholder;
};

// A "${" between `from` and `to` names a placeholder that would be sent as
// literal text; its name runs to the first "}" anywhere after it.
void note_quoted_placeholder(std::string_view text, std::size_t from, std::size_t to, ScanFindings& found) {
    if (found.quoted_placeholder) return;
    const std::size_t open = text.find("${", from);
    if (open == npos || open + 2 > to) return;
    // The brace may lie beyond `to`, because the renderer pairs "${" with the next "}" in the same
    // way and would swallow the closing quote. For '${x' AND b = 1} the name is therefore x' AND b
    // = 1.
    const std::size_t close = text.find('}', open + 2);
    // With no brace left in the text the renderer leaves the "${" alone, so there is nothing to
    // refuse.
    if (close == npos) return;
    found.quoted_placeholder = std::string(text.substr(open + 2, close - open - 2));
}

// In a block comment (from "/*" through "*/") the name stops at the comment's
// end when no "}" closes it there.
void note_comment_placeholder(std::string_view comment, ScanFindings& found) {
    if (found.quoted_placeholder) return;
    const std::size_t open = comment.find("${");
    if (open == npos) return;
    const std::string_view rest = comment.substr(open + 2);
    found.quoted_placeholder = std::string(rest.substr(0, rest.find('}')));
}

// End of the quoted section opened at `start`; a doubled quote is an escaped
// one. npos when the text ends first.
std::size_t quote_end(std::string_view text, std::size_t start) {
    const char quote = text[start];
    std::size_t at = start + 1;
    while ((at = text.find(quote, at)) != npos) {
        // Skipping both characters of a pair keeps 'O''Brien' one section. In 'it'' the pair is
        // the last thing in the text, so the next find yields npos and the quote counts as
        // unterminated.
        if (at + 1 < text.size() && text[at + 1] == quote) {
            at += 2;
            continue;
        }
        return at;
    }
    return npos;
}

// "$tag$" or "$$": the opener of a dollar-quoted string at `dollar`.
bool opens_dollar_quote(std::string_view text, std::size_t dollar) {
    // The caller has already looked at the first character, so digits are accepted here from the
    // start. In "$a, $b" the run stops at the comma, which makes it no opener.
    std::size_t at = dollar + 1;
    while (at < text.size() && is_tag_char(text[at])) ++at;
    return at < text.size() && text[at] == '$';
}

// Semicolons and numbered parameters are merely flagged, while an unterminated section or a dollar
// quote ends the scan. That is why "SELECT 1; SELECT 'x" reports the quote and not the second
// statement. Between sections `i` moves one character at a time; at a section it jumps to the end,
// so nothing inside is taken for syntax.
Result<ScanFindings> scan_statement(std::string_view text) {
    ScanFindings found;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        const char next = i + 1 < n ? text[i + 1] : '\0';
        if (c == '\'' || c == '"') {
            const std::size_t end = quote_end(text, i);
            if (end == npos) return fail("unterminated quote in the query");
            note_quoted_placeholder(text, i + 1, end, found);
            i = end + 1;
        } else if (c == '-' && next == '-') {
            std::size_t end = text.find('\n', i + 2);
            if (end == npos) end = n;
            note_quoted_placeholder(text, i + 2, end, found);
            i = end;
        } else if (c == '/' && next == '*') {
            const std::size_t close = text.find("*/", i + 2);
            if (close == npos) return fail("unterminated /* comment");
            note_comment_placeholder(text.substr(i, close + 2 - i), found);
            i = close + 2;
        } else {
            // A "${" matches none of these branches and is left for the renderer, as is a lone "$"
            // at the end of the text.
            if (c == '$' && is_ascii_digit(next)) {
                found.positional = true;
            } else if (c == '$' && (is_ascii_letter(next) || next == '_' || next == '$')) {
                if (opens_dollar_quote(text, i))
                    return fail(
                        "dollar-quoted strings ($$ \u2026 $$) are not supported in a sql node: use '\u2026' literals");
            } else if (c == ';') {
                found.semicolon = true;
            }
            ++i;
        }
    }
    return found;
}

// The parameter of one placeholder's trimmed inner text, and what is wrong
// with it.
std::pair<SqlParam, std::optional<std::string>> placeholder_param(std::string_view inner, std::string_view node_id) {
    // A parameter is returned even when there is a problem, so the renderer can go on numbering.
    std::optional<std::string> problem;
    if (inner.starts_with("secret:")) {
        if (!secrets::SecretRef::parse(inner))
            problem = fmt::format("sql node '{}': '${{{}}}' is not a valid secret reference", node_id, inner);
        return {SqlParam{SqlParam::Reference{std::string(inner)}}, std::move(problem)};
    }
    if (inner.starts_with("var:")) {
        // Blanks after "var:" are ignored for the check but stay in the stored text: "var: site"
        // is valid and is a different parameter from "var:site".
        if (!model::is_valid_id(core::trim_unicode(inner.substr(4))))
            problem = fmt::format("sql node '{}': '${{{}}}' is not a valid variable reference", node_id, inner);
        return {SqlParam{SqlParam::Reference{std::string(inner)}}, std::move(problem)};
    }
    const bool optional = inner.ends_with('?');
    // Trimmed again because blanks may stand before the "?": "sku ?" gives the path "sku". A lone
    // "?" leaves an empty path, which is refused as malformed.
    const std::string_view path = optional ? core::trim_unicode(inner.substr(0, inner.size() - 1)) : inner;
    if (!model::parse_field_path(path))
        problem = fmt::format("sql node '{}': empty or malformed placeholder '${{{}}}'", node_id, inner);
    return {SqlParam{SqlParam::Path{std::string(path), optional}}, std::move(problem)};
}

// Equality includes the optional flag, so ${x} and ${x?} get two numbers while a repeated ${x}
// reuses its own. Numbers are positions plus one, so entries must not be reordered or removed
// afterwards.
std::size_t number_of(std::vector<SqlParam>& params, SqlParam param) {
    const auto known = std::find(params.begin(), params.end(), param);
    if (known != params.end()) return static_cast<std::size_t>(known - params.begin()) + 1;
    params.push_back(std::move(param));
    return params.size();
}

}  // namespace

std::string render_sql_placeholders(std::string_view text, std::string_view node_id, std::vector<SqlParam>& params,
                                    std::optional<std::string>& error) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find("${", pos);
        if (open == npos) break;
        const std::size_t close = text.find('}', open + 2);
        if (close == npos) break;
        auto [param, problem] = placeholder_param(core::trim_unicode(text.substr(open + 2, close - open - 2)), node_id);
        if (problem && !error) error = std::move(problem);
        out.append(text.substr(pos, open - pos));
        out += '$';
        out += std::to_string(number_of(params, std::move(param)));
        // Continuing after the brace means the inner text is not searched again: "${a${b}}"
        // becomes "$1}" with the path "a${b".
        pos = close + 1;
    }
    out.append(text.substr(pos));
    return out;
}

Result<CompiledSql> compile_sql_query(const SqlNodeSpec& spec) {
    const std::string prefix = fmt::format("sql node '{}': ", spec.id);
    // The order matters: the first trim exposes trailing semicolons, the second drops blanks that
    // stood before them. "SELECT 1; ;" loses just the last one and is later refused as two
    // statements.
    std::string_view text = core::trim_unicode(spec.query);
    while (text.ends_with(';')) text.remove_suffix(1);
    text = core::trim_unicode(text);
    if (text.empty()) return fail(prefix + "`query` is required");

    auto mode = SqlNodeMode::parse(spec);
    // This error already names the node, so the prefix is not added; scan errors below do need it.
    if (!mode) return fail(std::move(mode.error()));
    if (*mode == SqlNodeMode::Execute && spec.read_only.value_or(false))
        return fail(prefix + "`read_only` cannot be combined with mode \"execute\"");
    if (spec.max_rows && *spec.max_rows == 0) return fail(prefix + "`max_rows` must be at least 1");
    // The blank test ignores surrounding blanks, but the underscore test looks at the first
    // character as written, so " _x" passes.
    if (spec.into && (core::is_blank(*spec.into) || spec.into->starts_with('_') || spec.into->find('.') != npos))
        return fail(prefix + "`into` must be a plain field name (no dots, not starting with '_')");

    auto found = scan_statement(text);
    if (!found) return fail(prefix + found.error().message);
    if (found->semicolon) return fail(prefix + "one statement per node (found a ';')");
    if (found->positional) return fail(prefix + "write ${path} placeholders, not $1/$2 (they are numbered for you)");
    if (const auto& name = found->quoted_placeholder) {
        return fail(fmt::format(
            "{}${{{}}} is inside a quoted string, where it would be sent as the literal text '${{{}}}'. Put "
            "placeholders where a value goes, without quotes: WHERE col = ${{{}}}",
            prefix, *name, *name, *name));
    }

    CompiledSql out;
    std::optional<std::string> error;
    out.text = render_sql_placeholders(text, spec.id, out.params, error);
    if (error) return fail(std::move(*error));
    return out;
}

}  // namespace kelm::pipeline::nodes::sql
