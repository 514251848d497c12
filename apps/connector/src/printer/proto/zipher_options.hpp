// Options of the zipher printer family: the job field that carries the
// counter and the value a counter reset writes. Read from the keys of the
// printer entry beside `protocol`.
#pragma once

#include <optional>
#include <string>

#include "core/record_field.hpp"

namespace kelm::printer::proto {

struct ZipherOptions {
    std::optional<std::string> counter_field;
    std::string counter_start = "1";
    bool operator==(const ZipherOptions&) const = default;
};

}  // namespace kelm::printer::proto

namespace kelm::core {

template <>
struct RecordInfo<printer::proto::ZipherOptions> {
    using O = printer::proto::ZipherOptions;
    static constexpr std::string_view name = "ZipherOptions";
    static inline const auto fields =
        FieldList{field("counter_field", &O::counter_field), field("counter_start", &O::counter_start)};
};

}  // namespace kelm::core
