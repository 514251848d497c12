/*
 * Both sources, JSON text and an already open ValueSource, are read into the same target types, so
 * the accepted forms follow from RecordInfo<RouteDef> and not from code here.
 */
#include "flow/model/route_def.hpp"

#include "core/record.hpp"

namespace kelm::pipeline::model {

Result<std::optional<RouteDef>> RouteDef::read_json(std::string_view text) {
    // The optional target is what lets a JSON null succeed as "no definition".
    return core::read_json_text<std::optional<RouteDef>>(text);
}

Result<std::optional<RouteDef>> RouteDef::read_json(core::ValueSource& src) {
    return core::read<std::optional<RouteDef>>(src);
}

Result<RouteMap> read_route_map(std::string_view text) {
    return core::read_json_text<RouteMap>(text);
}

Result<RouteMap> read_route_map(core::ValueSource& src) {
    return core::read<RouteMap>(src);
}

}  // namespace kelm::pipeline::model
