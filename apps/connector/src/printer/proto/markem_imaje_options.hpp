// Options of the markem_imaje printer family: which print head and jet the
// driver addresses and whether each exchange starts with the enquiry dialog.
// Read from the keys of the printer entry beside `protocol`.
#pragma once

#include <cstdint>

#include "core/record_field.hpp"

namespace kelm::printer::proto {

struct MarkemImajeOptions {
    std::uint8_t head = 1;
    std::uint8_t jet = 1;
    bool enq = true;
    bool operator==(const MarkemImajeOptions&) const = default;
};

}  // namespace kelm::printer::proto

namespace kelm::core {

template <>
struct RecordInfo<printer::proto::MarkemImajeOptions> {
    using O = printer::proto::MarkemImajeOptions;
    static constexpr std::string_view name = "MarkemImajeOptions";
    static inline const auto fields = FieldList{field("head", &O::head), field("jet", &O::jet), field("enq", &O::enq)};
};

}  // namespace kelm::core
