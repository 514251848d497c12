// The map node's settings: reader and writer compiled once here, and the
// check of its fan-out bound.
#include "nodes/map/map_node_spec.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kelm::pipeline::nodes::map {

Result<std::uint64_t> checked_map_max(const MapNodeSpec& spec, std::uint64_t configured_limit) {
    const std::uint64_t ceiling = std::min(kMapMaxCeiling, configured_limit);
    if (!spec.max || *spec.max < 1 || *spec.max > ceiling)
        return fail(fmt::format("map node '{}' is missing `max` or exceeds the ceiling", spec.id));
    return *spec.max;
}

}  // namespace kelm::pipeline::nodes::map

namespace kelm::core {

template Result<pipeline::nodes::map::MapNodeSpec> read_value<pipeline::nodes::map::MapNodeSpec>(ValueSource&,
                                                                                                 NullPolicy);
template void write_value<pipeline::nodes::map::MapNodeSpec>(JsonWriter&, const pipeline::nodes::map::MapNodeSpec&);

}  // namespace kelm::core
