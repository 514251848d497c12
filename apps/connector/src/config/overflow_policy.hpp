// What a full queue or backlog does. Stand-in declaration until the shared
// word lands on main; the delivery and database sink settings read it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/record.hpp"

namespace kelm::config {

enum class OverflowPolicy : std::uint8_t { evict_oldest, block };

}  // namespace kelm::config

namespace kelm::core {

template <>
struct EnumInfo<config::OverflowPolicy> {
    static constexpr std::string_view name = "OverflowPolicy";
    static constexpr std::array words = {word(config::OverflowPolicy::evict_oldest, "evict_oldest"),
                                         word(config::OverflowPolicy::block, "block")};
};

}  // namespace kelm::core
