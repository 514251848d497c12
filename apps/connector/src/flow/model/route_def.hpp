// Route definitions as run-time edits stored them in pipelines.runtime.json,
// read once when the first flow document is seeded from the older,
// configuration-driven routing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record_field.hpp"

namespace kelm::core {
class ValueSource;
}

namespace kelm::pipeline::model {

// One route. Every member is optional; null and absence both leave it unset.
// Written either as an object (unknown members skipped) or as an array of
// up to four values in declared order.
struct RouteDef {
    std::optional<std::string> script;
    std::optional<std::string> script_path;
    std::optional<std::string> backend;
    std::optional<std::vector<std::string>> sinks;
    bool operator==(const RouteDef&) const = default;

    // JSON text: null gives no definition, which differs from `{}`. Errors
    // end with " at line L column C".
    static Result<std::optional<RouteDef>> read_json(std::string_view text);
    static Result<std::optional<RouteDef>> read_json(core::ValueSource& src);
};

// Route name to definition (none for a route written as null), in byte
// order of the names; a repeated name keeps its last value.
using RouteMap = std::map<std::string, std::optional<RouteDef>>;

Result<RouteMap> read_route_map(std::string_view text);
Result<RouteMap> read_route_map(core::ValueSource& src);

}  // namespace kelm::pipeline::model

namespace kelm::core {

template <>
struct RecordInfo<pipeline::model::RouteDef> {
    using R = pipeline::model::RouteDef;
    static constexpr std::string_view name = "RouteDef";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{field("script", &R::script), field("script_path", &R::script_path),
                                                 field("backend", &R::backend), field("sinks", &R::sinks)};
};

}  // namespace kelm::core
