/*
 * Parses `${...}` templates, fills them from a JSON context and checks them against the roots
 * allowed. Evaluation and `check_templates` both go through `parse_app_template`, so a text that
 * passes the check is one the evaluator can read. Evaluation walks a JSON value, looks up each
 * expression's path in a context such as `app_template_context` builds, and uses the fallback when
 * the lookup finds nothing usable. No state is kept between calls; results are new values, while
 * the lookups on the way point into the context.
 */
#include "apps/expr.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace kelm::apps {

namespace {

// Compares bytes with ASCII ranges, so the locale has no influence and the bytes of a multi-byte
// UTF-8 character never match.
bool expr_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A '-' belongs to the name: `order-id` is one member, not a subtraction.
bool expr_name_char(char c) {
    return expr_name_start(c) || (c >= '0' && c <= '9') || c == '-';
}

// Refusing the empty name is what catches `a..b`, `.a` and `a.`, whose segments come out empty.
bool is_expr_name(std::string_view s) {
    if (s.empty() || !expr_name_start(s.front())) return false;
    for (char c : s)
        if (!expr_name_char(c)) return false;
    return true;
}

// One or more digits after at most one '+', within 64 bits.
std::optional<std::uint64_t> read_expr_index(std::string_view s) {
    // `std::from_chars` takes no leading '+', so it is removed here; a second one fails the digit
    // check below.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Digits alone can still overflow: 18446744073709551615 is the largest index that passes.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// Takes the text between the braces. `items[0].name|none` gives the steps `items`, 0 and `name`
// with the fallback `none`.
std::expected<AppTemplateExpr, std::string> parse_expr_text(std::string_view inner) {
    AppTemplateExpr expr;
    std::string_view path_text = inner;
    // The first bar ends the path, so `x|a|b` has the fallback `a|b`. The fallback is not trimmed,
    // and `x|` has an empty one, which is not the same as having none.
    if (auto bar = inner.find('|'); bar != std::string_view::npos) {
        path_text = inner.substr(0, bar);
        expr.fallback = std::string(inner.substr(bar + 1));
    }
    path_text = core::trim_unicode(path_text);
    if (path_text.empty()) return std::unexpected(std::string("empty expression `${}`"));
    auto fault = [&](std::string tail) { return std::unexpected("`${" + std::string(path_text) + "}`: " + tail); };
    std::size_t start = 0;
    while (true) {
        auto dot = path_text.find('.', start);
        std::string_view segment =
            path_text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Dots are split before brackets are read, so `a[1.2]` yields the segment `a[1` and fails
        // as unclosed.
        auto bracket = segment.find('[');
        std::string_view name = segment.substr(0, bracket);
        // Each segment must begin with a name, which refuses `[0]` and keeps the first step a
        // string, as `check_templates` relies on.
        if (!is_expr_name(name))
            return fault(
                "'" + std::string(name) +
                "' is not a name (letters, digits, '_' or '-'; dotted path with optional [n] index, nothing else)");
        expr.path.emplace_back(std::string(name));
        std::string_view rest = bracket == std::string_view::npos ? std::string_view() : segment.substr(bracket);
        while (!rest.empty() && rest.front() == '[') {
            auto close = rest.find(']');
            if (close == std::string_view::npos) return fault("unclosed '['");
            std::string_view content = rest.substr(1, close - 1);
            auto index = read_expr_index(content);
            if (!index) return fault("'[" + std::string(content) + "]' is not an index");
            expr.path.emplace_back(*index);
            rest.remove_prefix(close + 1);
            // Only another index may follow: `a[0][1]` passes, `a[0]b` does not.
            if (!rest.empty() && rest.front() != '[') return fault("unexpected text after ']'");
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return expr;
}

// The value the path names, or null when any step misses.
const nlohmann::json* resolve_expr_path(const std::vector<AppPathStep>& path, const nlohmann::json& context) {
    // The result points into `context`, so it is valid only while that value lives unchanged.
    const nlohmann::json* cur = &context;
    for (const auto& step : path) {
        if (const auto* name = std::get_if<std::string>(&step)) {
            if (!cur->is_object()) return nullptr;
            auto it = cur->find(*name);
            if (it == cur->end()) return nullptr;
            cur = &*it;
        } else {
            auto index = std::get<std::uint64_t>(step);
            // The bound is tested on the 64-bit index before it is narrowed to `std::size_t`, so
            // the cast loses nothing.
            if (!cur->is_array() || index >= cur->size()) return nullptr;
            cur = &(*cur)[static_cast<std::size_t>(index)];
        }
    }
    return cur;
}

// Found, and neither null nor "".
bool expr_value_present(const nlohmann::json* v) {
    // Zero, false and empty lists or objects count as present and do not trigger a fallback.
    return v != nullptr && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty());
}

// Strings go in without quotes; other values go in as JSON text.
void append_value_text(std::string& out, const nlohmann::json& v) {
    if (v.is_string())
        out += v.get_ref<const std::string&>();
    else
        out += core::to_json_text(v);
}

}  // namespace

// `Hi ${user.name}!` gives the literal `Hi `, the expression and the literal `!`. An empty text
// gives no parts, and a '$' without '{' is literal.
std::expected<std::vector<AppTemplatePart>, std::string> parse_app_template(std::string_view text) {
    std::vector<AppTemplatePart> parts;
    std::size_t pos = 0;
    while (true) {
        auto open = text.find("${", pos);
        if (open == std::string_view::npos) {
            if (pos < text.size()) parts.emplace_back(std::string(text.substr(pos)));
            return parts;
        }
        // Leaving out empty literals makes `${a}` exactly one part, the test `expand_app_template`
        // uses to keep a value's type.
        if (open > pos) parts.emplace_back(std::string(text.substr(pos, open - pos)));
        // The first '}' closes the expression, so neither a path nor a fallback can contain one.
        auto close = text.find('}', open + 2);
        if (close == std::string_view::npos) return std::unexpected("unclosed `${` in '" + std::string(text) + "'");
        auto expr = parse_expr_text(text.substr(open + 2, close - open - 2));
        if (!expr) return std::unexpected(std::move(expr.error()));
        parts.emplace_back(std::move(*expr));
        pos = close + 1;
    }
}

nlohmann::json app_template_context(const nlohmann::json& input, const iam::Identity& caller, std::string_view app_id,
                                    std::string_view app_slug, core::Instant now) {
    nlohmann::json user = {{"name", caller.name}, {"role", std::string(caller.role.as_str())}};
    // A missing email is stored as null, which counts as not present: `${user.email|none}` then
    // gives `none`.
    user["email"] = caller.email ? nlohmann::json(*caller.email) : nlohmann::json(nullptr);
    return {{"input", input},
            {"user", std::move(user)},
            {"app", {{"id", std::string(app_id)}, {"slug", std::string(app_slug)}}},
            {"now", core::format_rfc3339_offset(now)}};
}

// Works in one pass: a value taken from the context is not parsed again, even if it contains `${`.
nlohmann::json expand_app_template(std::string_view text, const nlohmann::json& context) {
    if (text.find("${") == std::string_view::npos) return std::string(text);
    auto parts = parse_app_template(text);
    if (!parts) return std::string(text);
    // With `input.n` as 5, `${input.n}` returns the number 5, while `n=${input.n}` returns the
    // string `n=5`.
    if (parts->size() == 1 && std::holds_alternative<AppTemplateExpr>(parts->front())) {
        const auto& expr = std::get<AppTemplateExpr>(parts->front());
        const auto* v = resolve_expr_path(expr.path, context);
        if (expr_value_present(v)) return *v;
        // A fallback is a string even when it looks like a number. Without one the result is null,
        // whereas interpolation below simply adds nothing.
        return expr.fallback ? nlohmann::json(*expr.fallback) : nlohmann::json(nullptr);
    }
    std::string out;
    for (const auto& part : *parts) {
        if (const auto* literal = std::get_if<std::string>(&part)) {
            out += *literal;
            continue;
        }
        const auto& expr = std::get<AppTemplateExpr>(part);
        const auto* v = resolve_expr_path(expr.path, context);
        if (expr_value_present(v))
            append_value_text(out, *v);
        else if (expr.fallback)
            out += *expr.fallback;
    }
    return out;
}

// Builds a new value and recurses once per nesting level. An item or member that expands to null
// keeps its place, so lists keep their length.
nlohmann::json eval_app_template(const nlohmann::json& value, const nlohmann::json& context) {
    if (value.is_string()) return expand_app_template(value.get_ref<const std::string&>(), context);
    if (value.is_array()) {
        auto out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(eval_app_template(item, context));
        return out;
    }
    if (value.is_object()) {
        auto out = nlohmann::json::object();
        for (const auto& [name, member] : value.items()) out[name] = eval_app_template(member, context);
        return out;
    }
    return value;
}

// The path grows with the walk: under `a`, the value `{"b": ["${x}"]}` is reported at `a.b[0]`. A
// text that does not parse gives one finding; one that parses gives a finding for each expression
// with a foreign root.
void check_templates(const nlohmann::json& value, std::span<const std::string_view> roots, const std::string& path,
                     std::vector<Finding>& findings) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.find("${") == std::string::npos) return;
        auto parts = parse_app_template(text);
        if (!parts) {
            findings.push_back({path, std::move(parts.error())});
            return;
        }
        for (const auto& part : *parts) {
            const auto* expr = std::get_if<AppTemplateExpr>(&part);
            if (expr == nullptr) continue;
            const auto& root = std::get<std::string>(expr->path.front());
            bool allowed = false;
            for (auto r : roots) allowed = allowed || r == root;
            if (allowed) continue;
            std::string message = "`${" + root + "\u2026}` is not available here (use ";
            for (std::size_t i = 0; i < roots.size(); ++i) {
                if (i > 0) message += ", ";
                message += roots[i];
            }
            message += ")";
            findings.push_back({path, std::move(message)});
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            check_templates(value[i], roots, path + "[" + std::to_string(i) + "]", findings);
    } else if (value.is_object()) {
        for (const auto& [name, member] : value.items()) check_templates(member, roots, path + "." + name, findings);
    }
}

std::optional<std::string> object_string_member(const nlohmann::json& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Treating "" as none lets `app_field_lookup_or` move on to the input when a template comes out
// empty.
std::optional<std::string> value_as_text(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number()) return core::to_json_text(value);
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
    return std::nullopt;
}

// The definition wins if it yields text. If its member is `${input.key}` and the input has no
// `key`, the result is null, so the lookup goes on to `input_name`.
std::optional<std::string> app_field_lookup_or(const nlohmann::json& definition, std::string_view name,
                                               const nlohmann::json& context, const nlohmann::json& input_members,
                                               std::string_view input_name) {
    if (definition.is_object()) {
        if (auto it = definition.find(name); it != definition.end()) {
            if (auto text = value_as_text(eval_app_template(*it, context))) return text;
        }
    }
    if (input_members.is_object()) {
        // The input's value is turned into text as it stands; templates inside it are not
        // evaluated.
        if (auto it = input_members.find(input_name); it != input_members.end()) return value_as_text(*it);
    }
    return std::nullopt;
}

std::optional<std::string> app_field_lookup(const nlohmann::json& definition, std::string_view name,
                                            const nlohmann::json& context, const nlohmann::json& input) {
    return app_field_lookup_or(definition, name, context, input, name);
}

}  // namespace kelm::apps
