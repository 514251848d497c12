// What a bounded queue does when it is full (`on_full` of the push queue and
// of the batching ClickHouse and PostgreSQL sinks). The words are read from
// the configuration, where a YAML tag alone (`on_full: !block`) also names one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/record_field.hpp"

namespace kelm::sinks {

struct OverflowPolicy {
    // EvictOldest is what a section without `on_full` takes.
    enum Value : std::uint8_t { EvictOldest, Block };
    Value value = EvictOldest;

    constexpr OverflowPolicy() = default;
    constexpr OverflowPolicy(Value v) : value(v) {}     // NOLINT(google-explicit-constructor): used as the enum
    constexpr operator Value() const { return value; }  // NOLINT(google-explicit-constructor)

    // Reads the value at the cursor: a plain string holding the word, or a
    // YAML tag naming it with no content. Words match exactly. Numbers,
    // booleans, lists and mappings are invalid types.
    static Result<OverflowPolicy> deserialize(core::ValueSource& src);

    std::string_view as_str() const;
};

}  // namespace kelm::sinks

namespace kelm::core {

template <>
struct EnumInfo<sinks::OverflowPolicy> {
    static constexpr std::string_view name = "OverflowPolicy";
    static constexpr std::array words = {word(sinks::OverflowPolicy::EvictOldest, "evict_oldest"),
                                         word(sinks::OverflowPolicy::Block, "block")};
};

// Section records holding an OverflowPolicy read it through `deserialize`.
template <>
struct ValueCodec<sinks::OverflowPolicy> {
    static Result<sinks::OverflowPolicy> read(ValueSource& src) { return sinks::OverflowPolicy::deserialize(src); }
    static void write(JsonWriter& w, const sinks::OverflowPolicy& v);
};

}  // namespace kelm::core
