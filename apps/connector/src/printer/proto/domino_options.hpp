// Options of the domino printer family: the command set (only `ax`), the
// delimiter of the external-data block and whether the printer answers with
// fixed-length responses.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/record_field.hpp"

namespace kelm::printer::proto {

enum class DominoVariant : std::uint8_t { ax };

struct DominoOptions {
    DominoVariant variant = DominoVariant::ax;
    std::string delimiter = ",";
    bool fixed_response = false;
    bool operator==(const DominoOptions&) const = default;
};

}  // namespace kelm::printer::proto

namespace kelm::core {

template <>
struct EnumInfo<printer::proto::DominoVariant> {
    static constexpr std::string_view name = "DominoVariant";
    static constexpr std::array words = {word(printer::proto::DominoVariant::ax, "ax")};
};

template <>
struct RecordInfo<printer::proto::DominoOptions> {
    using O = printer::proto::DominoOptions;
    static constexpr std::string_view name = "DominoOptions";
    static inline const auto fields = FieldList{field("variant", &O::variant), field("delimiter", &O::delimiter),
                                                 field("fixed_response", &O::fixed_response)};
};

}  // namespace kelm::core
