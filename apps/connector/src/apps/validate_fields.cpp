// The validation run and the field-table check every object goes through.
#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "apps/expr.hpp"
#include "apps/validate.hpp"
#include "events/event_catalogue.hpp"

namespace kelm::apps {

ValidationContext::ValidationContext(const nlohmann::json& def, const AppValidationEnv& environment)
    : definition(def), env(environment) {}

ValidationContext::~ValidationContext() = default;

// Picks the caller's catalogue when the environment has one. Otherwise the in-memory one is built
// on the first call and kept in the context, so later calls get the same object and a run that
// never asks for a catalogue never builds one. That fallback lives no longer than the context.
const events::EventCatalogue& ValidationContext::catalogue() {
    if (env.catalogue) return *env.catalogue;
    if (!builtin_catalogue_) builtin_catalogue_ = events::EventCatalogue::in_memory();
    return *builtin_catalogue_;
}

// The body walk writes its findings into ctx.report and returns nothing. The explicit move is
// needed because the report is a member of a local object, which a plain return would copy.
ValidationReport validate_app(const nlohmann::json& definition, const AppValidationEnv& env) {
    ValidationContext ctx(definition, env);
    validate_app_definition_body(ctx, definition);
    return std::move(ctx.report);
}

// Joins with a dot: "pages[0]" and "title" give "pages[0].title". An empty path gives the bare
// name, so a top-level member gets no leading dot.
std::string member_path(std::string_view path, std::string_view name) {
    if (path.empty()) return std::string(name);
    std::string out(path);
    out += '.';
    out += name;
    return out;
}

namespace {

// Floats fail even when whole, so 4.0 is no integer here. nlohmann's is_number_integer() is also
// true for unsigned values, which is why the first branch shuts them out and the second handles
// them.
bool field_integer_passes(const nlohmann::json& v, const FieldSpec& spec) {
    std::int64_t n = 0;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        n = v.get<std::int64_t>();
    } else if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // Must come before the cast: a value above the signed maximum would turn negative and
        // could then pass a range with a low bound below zero.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        n = static_cast<std::int64_t>(u);
    } else {
        return false;
    }
    // Both ends are included: for a range of 1 to 12, 1 and 12 pass while 0 and 13 fail.
    return spec.lowest <= n && n <= spec.highest;
}

bool field_passes(const nlohmann::json& v, const FieldSpec& spec) {
    switch (spec.kind) {
        case FieldKind::String: return v.is_string();
        case FieldKind::Integer: return field_integer_passes(v, spec);
        case FieldKind::Boolean: return v.is_boolean();
        case FieldKind::Object: return v.is_object();
        case FieldKind::List: return v.is_array();
        // The empty test is needed because all_of is true for an empty list. One entry that is no
        // string or no known role fails the whole list.
        case FieldKind::Roles:
            return v.is_array() && !v.empty() && std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) {
                       return e.is_string() && iam::Role::parse(e.get_ref<const std::string&>()).has_value();
                   });
        // The is_string test has to stay in front: get_ref throws when the value holds another
        // type.
        case FieldKind::OneOf:
            return v.is_string() && std::find(spec.allowed.begin(), spec.allowed.end(),
                                              v.get_ref<const std::string&>()) != spec.allowed.end();
        case FieldKind::Any: return true;
    }
    return true;
}

// Completes the sentence "'columns' must be …", for example with "an integer from 1 to 12". A new
// FieldKind needs a case here and in field_passes, or the message and the check drift apart.
std::string field_expected(const FieldSpec& spec) {
    switch (spec.kind) {
        case FieldKind::String: return "a string";
        case FieldKind::Integer: return fmt::format("an integer from {} to {}", spec.lowest, spec.highest);
        case FieldKind::Boolean: return "true or false";
        case FieldKind::Object: return "an object";
        case FieldKind::List: return "a list";
        case FieldKind::Roles: return "a non-empty list of roles (viewer, operator, editor, admin)";
        case FieldKind::OneOf: return fmt::format("one of {}", fmt::join(spec.allowed, ", "));
        case FieldKind::Any: break;
    }
    return "a value";
}

// Tables are searched in the order given and the first match wins, so a name in two tables follows
// the earlier one. Null means that no table knows the name.
const FieldSpec* find_field(std::initializer_list<FieldTable> tables, std::string_view name) {
    for (const auto& table : tables)
        for (const auto& spec : table)
            if (spec.name == name) return &spec;
    return nullptr;
}

}  // namespace

// Checks one level: members unknown to the tables, members of the wrong kind, then required
// members that are absent. Null comes back only when the value is no object. After any other error
// the caller still gets the value and goes on, so code behind this call must cope with members of
// the wrong type.
const nlohmann::json* check_app_required_fields(ValidationContext& ctx, const nlohmann::json& value,
                                                std::string_view path, std::string_view label,
                                                std::initializer_list<FieldTable> tables) {
    if (!value.is_object()) {
        ctx.report.error(std::string(path), fmt::format("{} must be an object", label));
        return nullptr;
    }
    std::string allowed;
    for (const auto& [name, member] : value.items()) {
        const auto* spec = find_field(tables, name);
        if (spec == nullptr) {
            // The sorted list of allowed names is built at the first unknown member and reused for
            // the rest, so an object without unknown members costs nothing extra.
            if (allowed.empty()) {
                std::vector<std::string_view> names;
                for (const auto& table : tables)
                    for (const auto& s : table) names.push_back(s.name);
                std::sort(names.begin(), names.end());
                allowed = fmt::format("{}", fmt::join(names, ", "));
            }
            ctx.report.error(member_path(path, name),
                             fmt::format("unknown field '{}' on {} (allowed: {})", name, label, allowed));
        } else if (!field_passes(member, *spec)) {
            ctx.report.error(member_path(path, name), fmt::format("'{}' must be {}", name, field_expected(*spec)));
        }
    }
    // Tests presence alone. A required member that is there with the wrong type, null included,
    // has had its type error above and is not called missing as well. The finding carries the
    // object's own path, since there is no member to point at.
    for (const auto& table : tables)
        for (const auto& spec : table)
            if (spec.required && !value.contains(spec.name))
                ctx.report.error(std::string(path),
                                 fmt::format("{} is missing the required field '{}'", label, spec.name));
    return &value;
}

// The skip list is compared with the direct members of an object; for any other value it plays no
// part and the whole value is checked under the path itself. Findings are gathered first and then
// moved into the report as errors.
void check_member_templates(ValidationContext& ctx, const nlohmann::json& value, std::string_view path,
                            std::span<const std::string_view> roots, std::span<const std::string_view> skip) {
    std::vector<Finding> findings;
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
            check_templates(member, roots, member_path(path, name), findings);
        }
    } else {
        check_templates(value, roots, std::string(path), findings);
    }
    for (auto& f : findings) ctx.report.error(std::move(f.path), std::move(f.message));
}

std::string name_list(std::span<const std::string_view> names) {
    // Every finding that names an unknown entry lists these again, so an app
    // of thousands of names (or of a few very long ones) and thousands of
    // such references would make a report of their product.
    constexpr std::size_t kListed = 20;
    constexpr std::size_t kListedBytes = 512;
    std::string out;
    std::size_t listed = 0;
    for (; listed < names.size() && listed < kListed; ++listed) {
        // The 2 counts the ", " separator. Names of 300 and 250 bytes would need 552, so the
        // second is left out. A name that meets an empty list skips this test, so one very long
        // name is still shown in part.
        if (!out.empty() && out.size() + 2 + names[listed].size() > kListedBytes) break;
        if (!out.empty()) out += ", ";
        // The cut matters just for a name added to an empty list; any later one has passed the
        // test above and is shorter than the limit.
        out += core::cut_at_char_boundary(names[listed], kListedBytes);
    }
    // Counts what either limit left out: 25 short names give 20 and " and 5 more". This tail comes
    // on top of the byte limit.
    if (names.size() > listed) out += fmt::format(" and {} more", names.size() - listed);
    return out;
}

// Gives "none" for an empty object and for a value that is no object. The views point at the
// object's own keys, which outlast the name_list call.
std::string declared_names(const nlohmann::json& object) {
    if (!object.is_object() || object.empty()) return "none";
    std::vector<std::string_view> names;
    names.reserve(object.size());
    for (const auto& [name, member] : object.items()) names.emplace_back(name);
    return name_list(names);
}

// Accepts a page id or a page path. The scan of the definition is there because page_paths grows
// page by page: a control on the first page may name the `path` of a later page that has not been
// registered yet. That scan compares the text exactly.
bool page_target_exists(const ValidationContext& ctx, std::string_view target) {
    if (ctx.page_ids.contains(target) || ctx.page_paths.contains(target)) return true;
    if (!ctx.definition.is_object()) return false;
    auto pages = ctx.definition.find("pages");
    if (pages == ctx.definition.end() || !pages->is_array()) return false;
    return std::any_of(pages->begin(), pages->end(), [&](const nlohmann::json& page) {
        if (!page.is_object()) return false;
        auto p = page.find("path");
        return p != page.end() && p->is_string() && p->get_ref<const std::string&>() == target;
    });
}

}  // namespace kelm::apps
