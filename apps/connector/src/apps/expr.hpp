// App templates: `${path}` expressions with an optional `|fallback` inside
// the string members of sources, actions and components. The server
// evaluates those of sources and actions and checks every one at save time;
// there are no operators, calls or code, only dotted paths and indexes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/validation_report.hpp"
#include "core/instant.hpp"
#include "iam/identity.hpp"

namespace kelm::apps {

// A member name or a list index.
using AppPathStep = std::variant<std::string, std::uint64_t>;

struct AppTemplateExpr {
    std::vector<AppPathStep> path;  // never empty; the first step is a name
    std::optional<std::string> fallback;
    bool operator==(const AppTemplateExpr&) const = default;
};

// A literal (never empty) or an expression.
using AppTemplatePart = std::variant<std::string, AppTemplateExpr>;

// The parts in text order, or the first fault as a message.
std::expected<std::vector<AppTemplatePart>, std::string> parse_app_template(std::string_view text);

// The context server-side templates read: input, user {email, name, role},
// app {id, slug} and now (RFC 3339 with "+00:00").
nlohmann::json app_template_context(const nlohmann::json& input, const iam::Identity& caller, std::string_view app_id,
                                    std::string_view app_slug, core::Instant now = core::Instant::now());

// One template: a text that is a single expression keeps the type of the
// value it names; any other text is interpolated. Unparseable text stays
// as it is.
nlohmann::json expand_app_template(std::string_view text, const nlohmann::json& context);
// Every string inside `value` expanded; member names are left alone.
nlohmann::json eval_app_template(const nlohmann::json& value, const nlohmann::json& context);

// The roots templates may start from, by where they are evaluated.
inline constexpr std::string_view kServerTemplateRoots[] = {"input", "user", "app", "now"};
inline constexpr std::string_view kBrowserTemplateRoots[] = {"params", "row", "form", "user", "app", "now", "data"};
inline constexpr std::string_view kNavigationTemplateRoots[] = {"params", "user", "app", "now"};

// Appends a finding for every template in `value` that does not parse and
// for every expression whose root is not in `roots`.
void check_templates(const nlohmann::json& value, std::span<const std::string_view> roots, const std::string& path,
                     std::vector<Finding>& findings);

// The member's text when `value` is an object whose member `name` is a
// string (also ""), else none. Templates are not evaluated.
std::optional<std::string> object_string_member(const nlohmann::json& value, std::string_view name);

// true/false as words, a number as its JSON text, a non-empty string as
// itself; none for null, "", lists and objects.
std::optional<std::string> value_as_text(const nlohmann::json& value);

// The definition's member `name` evaluated as a template and read as text;
// when that gives none, the input's member of the same name as text.
std::optional<std::string> app_field_lookup(const nlohmann::json& definition, std::string_view name,
                                            const nlohmann::json& context, const nlohmann::json& input);
// The same with the fallback read from `input_members` under `input_name`.
std::optional<std::string> app_field_lookup_or(const nlohmann::json& definition, std::string_view name,
                                               const nlohmann::json& context, const nlohmann::json& input_members,
                                               std::string_view input_name);

// Conditions (`visible_when`, `when`): `!`, `==`, `!=`, `&&` and `||` over
// templates. The browser evaluates them; the server checks their syntax.

// The first position of the two-character `op` outside `${...}` spans, or
// none; an unclosed "${" ends the search.
std::optional<std::size_t> find_outside_templates(std::string_view text, std::string_view op);
// The texts between the occurrences found by `find_outside_templates`,
// untrimmed and possibly empty.
std::vector<std::string_view> split_outside_templates(std::string_view text, std::string_view op);
// When `object.member` is a malformed condition, one error at
// "{path}.{member}".
void check_app_condition(ValidationReport& report, const nlohmann::json& object, std::string_view member,
                         std::string_view path);

}  // namespace kelm::apps
