// The checks pages and components share: on_success, source references,
// filters and their options, link and image addresses, names and icons.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "apps/access_rules.hpp"
#include "apps/expr.hpp"
#include "apps/validate.hpp"

namespace kelm::apps {

namespace {

// `refresh` is open to any kind because it takes either the word "all" or a list; check_on_success
// sorts that out itself.
constexpr FieldSpec kOnSuccessFields[] = {field_string("navigate"), field_object("set_params"), field_any("refresh"),
                                          field_string("toast")};
// The second argument `true` marks a member as required, so an entry without `source` or `value`
// is reported by the field table.
constexpr FieldSpec kOptionsFromFields[] = {field_string("source", true), field_string("value", true),
                                            field_string("label")};
constexpr std::string_view kFilterTypes[] = {"search", "text", "select", "date", "number", "boolean"};
// Just `param` is required. The table checks the kind of each member, while rules that span
// members, such as a select needing options, are in check_filter_fields.
constexpr FieldSpec kFilterFields[] = {
    field_string("param", true),  field_string("label"), field_one_of("type", kFilterTypes), field_list("options"),
    field_object("options_from"), field_any("default"),  field_string("placeholder")};
constexpr FieldSpec kFilterOptionFields[] = {field_string("value", true), field_string("label")};

// Compares plain ranges instead of calling the locale-dependent <cctype> functions, so bytes of
// non-ASCII letters fail.
bool ascii_lower_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Takes 1 to 48 bytes starting with a letter or digit: "1st-pick_x" passes, "-x" does not.
bool is_filter_param(std::string_view p) {
    // The empty test has to come first, since front() on an empty view is undefined.
    if (p.empty() || p.size() > 48 || !ascii_lower_or_digit(p.front())) return false;
    for (char c : p)
        if (!ascii_lower_or_digit(c) && c != '-' && c != '_') return false;
    return true;
}

std::string unknown_source_message(std::string_view source, const nlohmann::json& sources) {
    return fmt::format("unknown source '{}' (declared: {})", source, declared_names(sources));
}

// A path on this host. Browsers read a backslash as a slash and drop tabs
// and line breaks anywhere in an address, so a slash and a backslash, or a
// slash, a tab and a slash, would open another host as "//evil.example" does.
bool starts_with_local_path(std::string_view s) {
    // Looks at the first two characters only: "/" and "/a\b" pass here, "//x" does not.
    if (!s.starts_with('/') || s.starts_with("//") || s.starts_with("/\\")) return false;
    return s.find_first_of("\t\r\n") == std::string_view::npos;
}

}  // namespace

// Goes on after wrong or unknown members, so one run reports as much as it can. It stops only when
// `value` is not an object, because the lookups below need one.
void check_on_success(ValidationContext& ctx, const nlohmann::json& value, std::string_view path) {
    if (check_app_required_fields(ctx, value, path, "on_success", {kOnSuccessFields}) == nullptr) return;
    // A `navigate` of another kind was already reported by the field table and is skipped here.
    if (auto navigate = object_string_member(value, "navigate")) {
        std::string_view target = *navigate;
        // Cuts off the parameters: "orders?status=open" is looked up as "orders". Without a '?',
        // find gives npos and the whole text stays.
        target = target.substr(0, target.find('?'));
        if (!page_target_exists(ctx, target))
            ctx.report.error(
                member_path(path, "navigate"),
                fmt::format("unknown page '{}' (use a page id or path, optionally with ?param=value)", *navigate));
    }
    const auto& sources = app_sources(ctx.definition);
    // A null `refresh` is treated like a missing one, and "all" is compared exactly, so "All" is
    // an error.
    if (auto refresh = value.find("refresh"); refresh != value.end()) {
        if (refresh->is_array()) {
            for (std::size_t i = 0; i < refresh->size(); ++i) {
                const auto& item = (*refresh)[i];
                // The is_string test must stay first: get_ref throws on a value of another type.
                // For ["pending", 3, "other"] with only `pending` declared, entries 1 and 2 are
                // reported.
                if (item.is_string() && sources.contains(item.get_ref<const std::string&>())) continue;
                ctx.report.error(fmt::format("{}[{}]", member_path(path, "refresh"), i),
                                 fmt::format("refresh names sources (declared: {})", declared_names(sources)));
            }
        } else if (!refresh->is_null() && !(refresh->is_string() && *refresh == "all")) {
            ctx.report.error_str(member_path(path, "refresh"), "refresh is \"all\" or a list of source names");
        }
    }
    // Limits templates to the browser's roots, so `${row.id}` is accepted in a toast and
    // `${input.id}` is not.
    check_member_templates(ctx, value, path, kBrowserTemplateRoots);
}

// An undeclared source is an error and ends the check, as there is no entry to read a type or role
// from. A wrong type is an error and too high a role only a warning; one reference can get both.
void check_source_reference(ValidationContext& ctx, std::string_view path, std::string_view source,
                            std::span<const std::string_view> accepted_types, iam::Role component_role) {
    const auto& sources = app_sources(ctx.definition);
    auto it = sources.find(source);
    if (it == sources.end()) {
        ctx.report.error(std::string(path), unknown_source_message(source, sources));
        return;
    }
    // A source without a type gives an empty text, which leaves a gap in the message: "is a
    // source".
    std::string type = object_string_member(*it, "type").value_or("");
    if (std::find(accepted_types.begin(), accepted_types.end(), type) == accepted_types.end())
        ctx.report.error(std::string(path), fmt::format("source '{}' is a {} source; this component needs {}", source,
                                                        type, fmt::join(accepted_types, " or ")));
    auto needed = app_source_role(ctx.definition, source);
    // Roles compare by rank. A source that needs operator warns under a viewer component and stays
    // silent under an operator one.
    if (needed && *needed > component_role)
        ctx.report.warn(std::string(path),
                        fmt::format("source '{}' needs the {} role but this component is visible to {}: lower roles "
                                    "get an error here",
                                    source, needed->as_str(), component_role.as_str()));
}

void check_options_from(ValidationContext& ctx, const nlohmann::json& value, std::string_view path) {
    if (check_app_required_fields(ctx, value, path, "options_from", {kOptionsFromFields}) == nullptr) return;
    auto source = object_string_member(value, "source");
    // A missing or non-string `source` has been reported by the field table, so nothing is left to
    // look up.
    if (!source) return;
    const auto& sources = app_sources(ctx.definition);
    auto it = sources.find(*source);
    if (it == sources.end())
        ctx.report.error(member_path(path, "source"), unknown_source_message(*source, sources));
    else if (object_string_member(*it, "type") == "live")
        ctx.report.error_str(member_path(path, "source"), "options cannot come from a live source");
}

// Anything but a list returns without a finding. Otherwise each filter is checked under its own
// path, such as "f[0].param", and a bad one does not stop the next.
void check_filter_fields(ValidationContext& ctx, const nlohmann::json& fields, std::string_view path) {
    if (!fields.is_array()) return;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& item = fields[i];
        std::string item_path = fmt::format("{}[{}]", path, i);
        // Only an entry that is not an object is skipped; one with a missing or wrong member still
        // goes through the checks below.
        if (check_app_required_fields(ctx, item, item_path, "a filter", {kFilterFields}) == nullptr) continue;
        if (auto param = object_string_member(item, "param"); param && !is_filter_param(*param))
            ctx.report.error_str(member_path(item_path, "param"),
                                 "param names are lower-case letters, digits, '-' and '_'");
        // The list test avoids a second finding, as a wrong kind such as 5 already got "'options'
        // must be a list" from the table.
        if (auto options = item.find("options"); options != item.end() && options->is_array()) {
            for (std::size_t j = 0; j < options->size(); ++j)
                check_app_required_fields(ctx, (*options)[j], fmt::format("{}.options[{}]", item_path, j), "an option",
                                          {kFilterOptionFields});
        }
        if (auto from = item.find("options_from"); from != item.end())
            check_options_from(ctx, *from, member_path(item_path, "options_from"));
        // Presence is enough here: a select with `options` of the wrong kind gets the kind error
        // but not this one.
        if (object_string_member(item, "type") == "select" && !item.contains("options") &&
            !item.contains("options_from"))
            ctx.report.error_str(item_path, "a select filter needs `options` or `options_from`");
    }
}

bool allowed_link_scheme(std::string_view href) {
    return href.starts_with("https://") || href.starts_with("http://") || href.starts_with("mailto:") ||
           href.starts_with("tel:") || starts_with_local_path(href) || href.starts_with("${");
}

// Narrower than the rule for links in that mailto, tel and templates are refused, and wider in
// that four inline image types are accepted. The limit counts bytes and includes 65,536.
bool allowed_image_src(std::string_view src) {
    if (src.empty() || src.size() > 65'536) return false;
    return src.starts_with("https://") || src.starts_with("http://") || starts_with_local_path(src) ||
           src.starts_with("data:image/png") || src.starts_with("data:image/svg+xml") ||
           src.starts_with("data:image/jpeg") || src.starts_with("data:image/webp");
}

namespace {

// The loop starts at the first character again, so `other` must accept whatever `first` accepts;
// otherwise names that pass the first test would fail in the loop.
bool name_rule(std::string_view s, std::size_t max, bool (*first)(char), bool (*other)(char)) {
    if (s.empty() || s.size() > max || !first(s.front())) return false;
    for (char c : s)
        if (!other(c)) return false;
    return true;
}

bool name_lower(char c) {
    return c >= 'a' && c <= 'z';
}
// The character sets build on each other: a slug takes no '_', app names add it, and collection
// names take '_' but no '-'.
bool name_slug_char(char c) {
    return ascii_lower_or_digit(c) || c == '-';
}
bool name_app_char(char c) {
    return name_slug_char(c) || c == '_';
}
bool name_collection_char(char c) {
    return ascii_lower_or_digit(c) || c == '_';
}
bool icon_char(char c) {
    return ascii_lower_or_digit(c) || (c >= 'A' && c <= 'Z') || c == '-';
}

}  // namespace

// "my-app" passes and "my_app" does not, whereas is_app_name takes both.
bool is_app_slug(std::string_view text) {
    return name_rule(text, 48, ascii_lower_or_digit, name_slug_char);
}
bool is_app_name(std::string_view text) {
    return name_rule(text, 48, ascii_lower_or_digit, name_app_char);
}
// Must start with a letter: "a1_b" passes, "1a" and "a-b" do not.
bool is_collection_name(std::string_view text) {
    return name_rule(text, 41, name_lower, name_collection_char);
}

// Checks the shape of the name, not whether such an icon exists: "no icon" fails because of the
// space. A prefix of "pages[0]" reports at "pages[0].icon".
void validate_app_icon(ValidationContext& ctx, const nlohmann::json& object, std::string_view prefix) {
    auto icon = object_string_member(object, "icon");
    if (!icon) return;
    if (icon->size() <= 40 && std::all_of(icon->begin(), icon->end(), icon_char)) return;
    ctx.report.error_str(std::string(prefix) + ".icon",
                         "icon must be a lucide icon name such as `printer` or `chart-line`");
}

}  // namespace kelm::apps
