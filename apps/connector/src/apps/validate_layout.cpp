// Layout objects, the grid they give, the walk over a components list and
// the placement of each component on its container's grid.
#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/expr.hpp"
#include "apps/validate_components.hpp"

namespace kelm::apps {

namespace {

constexpr std::string_view kLayoutTypes[] = {"stack", "grid", "tabs"};
// The table takes the column counts and the gap with any type; what they mean without a grid is
// left to check_layout.
constexpr FieldSpec kLayoutFields[] = {field_one_of("type", kLayoutTypes), field_integer("columns", 1, 12),
                                       field_integer("columns_md", 1, 12), field_integer("columns_sm", 1, 12),
                                       field_one_of("gap", kGridGaps)};

}  // namespace

// Unsigned values are tested first because is_number_integer() is true for them too. One above the
// signed maximum, such as 9223372036854775808, gives nullopt instead of wrapping to a negative
// number, and so does 4.0.
std::optional<std::int64_t> exact_integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Missing, fractional and mistyped members all give nullopt, so callers use their default; the
// type error itself comes from the field table.
std::optional<std::int64_t> integer_member(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    return exact_integer(*it);
}

// Any layout that is not a grid gives the default GridInfo, which check_placement treats as no
// grid. A count outside 1 to 12 has been reported by the field table but is still used here.
GridInfo check_layout(ValidationContext& ctx, const nlohmann::json& layout, std::string_view path) {
    if (check_app_required_fields(ctx, layout, path, "layout", {kLayoutFields}) == nullptr) return {};
    if (object_string_member(layout, "type") == "grid") {
        std::int64_t columns = integer_member(layout, "columns").value_or(12);
        // The default follows the desktop count: with one column it is 1, not 2, so a narrow grid
        // gets no error for a member nobody wrote.
        std::int64_t tablet = integer_member(layout, "columns_md").value_or(std::min<std::int64_t>(columns, 2));
        std::int64_t phone = integer_member(layout, "columns_sm").value_or(1);
        if (columns < tablet)
            ctx.report.error(member_path(path, "columns_md"),
                             fmt::format("columns_md ({}) cannot exceed columns ({})", tablet, columns));
        // The phone count is measured against the capped tablet count. Columns 4, tablet 6 and
        // phone 5 give two errors and the grid 4, 4, 4, so the result never widens from desktop to
        // phone.
        std::int64_t tablet_cap = std::min(columns, tablet);
        if (tablet_cap < phone)
            ctx.report.error(member_path(path, "columns_sm"),
                             fmt::format("columns_sm ({}) cannot exceed the tablet columns ({})", phone, tablet_cap));
        return {true, columns, tablet_cap, std::min(tablet_cap, phone)};
    }
    // `columns` is left out on purpose of this list: outside a grid it draws no warning.
    for (std::string_view key : {"columns_md", "columns_sm"}) {
        if (layout.contains(key))
            ctx.report.warn(member_path(path, key),
                            fmt::format("{} has no effect: the layout is not a grid (set `type: grid`)", key));
    }
    return {};
}

void validate_components(ValidationContext& ctx, const nlohmann::json& items, std::string_view path, iam::Role role,
                         const GridInfo& grid) {
    // A `components` member of the wrong type gets its error from the page's field table, so
    // nothing is added here.
    if (!items.is_array()) return;
    for (std::size_t i = 0; i < items.size(); ++i)
        validate_component(ctx, items[i], fmt::format("{}[{}]", path, i), role, grid);
}

void check_placement(ValidationContext& ctx, const nlohmann::json& component, std::string_view path,
                     const GridInfo& grid) {
    // `span` is not among these keys and passes without a word off the grid.
    if (!grid.grid) {
        for (std::string_view key : {"start", "span_md", "span_sm", "row_span"}) {
            if (component.contains(key))
                ctx.report.warn(
                    member_path(path, key),
                    fmt::format("{} has no effect: the container is not a grid (set the layout to `type: grid`)", key));
        }
        return;
    }
    const std::int64_t c = grid.columns;
    auto span = integer_member(component, "span");
    if (span && *span > c)
        ctx.report.warn(member_path(path, "span"),
                        fmt::format("span {} is wider than the grid ({} columns): it is cut to the grid", *span, c));
    // Columns count from 1 and the last one is included: on 12 columns, start 11 with span 2 ends
    // at 12 and fits, while span 3 ends at 13. The uncut span is used. The sum is 128 bits wide
    // because out-of-range values still get here, and 12 plus the largest 64-bit integer would
    // overflow.
    if (auto start = integer_member(component, "start")) {
        if (*start > c)
            ctx.report.error(member_path(path, "start"),
                             fmt::format("start {} is outside the grid ({} columns)", *start, c));
        else if (span && static_cast<__int128>(*start) + *span - 1 > c)
            ctx.report.error(member_path(path, "span"),
                             fmt::format("start {} + span {} runs past column {} of the grid", *start, *span, c));
    }
    struct Narrow {
        std::string_view key;
        std::string_view device;
        std::int64_t columns;
    };
    // A span too wide for the tablet or phone grid is an error, unlike the desktop `span`, which
    // is cut with a warning. Start plays no part on these two.
    for (const auto& n :
         {Narrow{"span_md", "tablet", grid.tablet_columns}, Narrow{"span_sm", "phone", grid.phone_columns}}) {
        auto value = integer_member(component, n.key);
        if (value && *value > n.columns)
            ctx.report.error(member_path(path, n.key), fmt::format("{} {} is wider than the {} grid ({} columns)",
                                                                   n.key, *value, n.device, n.columns));
    }
}

}  // namespace kelm::apps
