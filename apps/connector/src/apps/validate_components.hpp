// The page walk's component checks: layouts and grid placement, the common
// checks of every component and the rules of each type. These checks decide
// only what may be stored; the server re-checks roles on every data and
// action call, and the browser re-checks the addresses it fills in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apps/validate.hpp"
#include "iam/role.hpp"

namespace kelm::apps {

// The grid a container places its components on; the counts mean nothing
// when `grid` is false.
struct GridInfo {
    bool grid = false;
    std::int64_t columns = 0;
    std::int64_t tablet_columns = 0;
    std::int64_t phone_columns = 0;
};

// Display formats of values and the tones a cell or a section may take.
inline constexpr std::string_view kComponentFormats[] = {"text",     "number",  "integer",  "percent",  "currency",
                                                         "datetime", "date",    "relative", "duration", "bytes",
                                                         "badge",    "boolean", "json",     "code"};
inline constexpr std::string_view kComponentTones[] = {"ok", "warn", "error", "info", "muted"};
inline constexpr std::string_view kGridGaps[] = {"sm", "md", "lg"};

// Checks a `layout` object and gives the grid its container's components use.
GridInfo check_layout(ValidationContext& ctx, const nlohmann::json& layout, std::string_view path);
// Each item at "{path}[{index}]", in order, with the same role and grid.
void validate_components(ValidationContext& ctx, const nlohmann::json& items, std::string_view path, iam::Role role,
                         const GridInfo& grid);
void validate_component(ValidationContext& ctx, const nlohmann::json& component, std::string_view path,
                        iam::Role inherited, const GridInfo& grid);
// The grid fields of one component against its container's grid.
void check_placement(ValidationContext& ctx, const nlohmann::json& component, std::string_view path,
                     const GridInfo& grid);

// The type rules of stat, chart, table, detail, approvals, the live tiles
// and the boards; false for any other type.
bool check_data_component(ValidationContext& ctx, std::string_view type, const nlohmann::json& component,
                          std::string_view path, iam::Role role);
// The type rules of form, button, button_group, link and image; false for
// any other type.
bool check_control_component(ValidationContext& ctx, std::string_view type, const nlohmann::json& component,
                             std::string_view path, iam::Role role);

// A control that runs an action or, with `may_open`, opens a page or an
// address instead; `extra` are the caller's own fields.
void check_action_reference(ValidationContext& ctx, const nlohmann::json& reference, std::string_view path,
                            iam::Role visible, FieldTable extra, bool may_open);
// The `page`, `href` and `params` of a link-like object.
void check_app_link(ValidationContext& ctx, const nlohmann::json& object, std::string_view path, bool target_required);

// "/" or "/segment[/segment...]" with each segment an app name.
bool is_page_path(std::string_view path);

// A JSON number without a fraction that fits a signed 64-bit integer.
std::optional<std::int64_t> exact_integer(const nlohmann::json& value);
std::optional<std::int64_t> integer_member(const nlohmann::json& object, std::string_view name);

}  // namespace kelm::apps
