// Settings of a map node, which fans one record out into one record per
// element of a list inside it, and the bound on that fan-out the flow must
// set before it compiles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record.hpp"

namespace kelm::pipeline::nodes::map {

struct MapNodeSpec {
    std::string id;
    // Dot path of the list, split at every '.' as written.
    std::string over;
    // Most elements one record may fan out into; a flow without it does not
    // compile.
    std::optional<std::uint64_t> max;
    bool operator==(const MapNodeSpec&) const = default;
};

// No configuration may let one record fan out further than this.
inline constexpr std::uint64_t kMapMaxCeiling = 100000;

// The node's `max`, when it is present and within 1 and the smaller of
// kMapMaxCeiling and `configured_limit` (the engine's map limit); fails with
// "map node '{id}' is missing `max` or exceeds the ceiling".
Result<std::uint64_t> checked_map_max(const MapNodeSpec& spec, std::uint64_t configured_limit);

}  // namespace kelm::pipeline::nodes::map

namespace kelm::core {

// Other members of the node object (its `type` among them) pass unread.
template <>
struct RecordInfo<pipeline::nodes::map::MapNodeSpec> {
    using R = pipeline::nodes::map::MapNodeSpec;
    static constexpr std::string_view name = "MapNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("over", &R::over).required(),
        field("max", &R::max),
    };
};

extern template Result<pipeline::nodes::map::MapNodeSpec> read_value<pipeline::nodes::map::MapNodeSpec>(ValueSource&,
                                                                                                        NullPolicy);
extern template void write_value<pipeline::nodes::map::MapNodeSpec>(JsonWriter&,
                                                                    const pipeline::nodes::map::MapNodeSpec&);

}  // namespace kelm::core
