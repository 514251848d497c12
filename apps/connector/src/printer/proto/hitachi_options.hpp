// Options of the hitachi printer family: the go-online step after the link
// opens, the count block a counter job sets and its start value, and the
// pause after a message recall. Read from the keys of the printer entry.
#pragma once

#include <cstdint>
#include <string>

#include "core/record_field.hpp"

namespace kelm::printer::proto {

struct HitachiOptions {
    bool go_online = true;
    std::uint8_t count_block = 1;
    std::string counter_start = "1";
    std::uint64_t recall_delay_ms = 500;
    bool operator==(const HitachiOptions&) const = default;
};

}  // namespace kelm::printer::proto

namespace kelm::core {

template <>
struct RecordInfo<printer::proto::HitachiOptions> {
    using O = printer::proto::HitachiOptions;
    static constexpr std::string_view name = "HitachiOptions";
    static inline const auto fields =
        FieldList{field("go_online", &O::go_online), field("count_block", &O::count_block),
                   field("counter_start", &O::counter_start), field("recall_delay_ms", &O::recall_delay_ms)};
};

}  // namespace kelm::core
