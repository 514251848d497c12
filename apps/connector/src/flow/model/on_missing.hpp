// What a node does with a record whose key it cannot render: the `on_missing`
// word of the dedupe and ledger nodes, read and written as "fail" or "pass".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/record_field.hpp"

namespace kelm::pipeline::model {

enum class OnMissing : std::uint8_t { fail, pass };

}  // namespace kelm::pipeline::model

namespace kelm::core {

template <>
struct EnumInfo<pipeline::model::OnMissing> {
    static constexpr std::string_view name = "OnMissing";
    static constexpr std::array words = {word(pipeline::model::OnMissing::fail, "fail"),
                                         word(pipeline::model::OnMissing::pass, "pass")};
};

}  // namespace kelm::core
