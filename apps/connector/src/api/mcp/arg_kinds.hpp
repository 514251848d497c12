// Value kinds of tool arguments that the record layer has no word for: the
// count, an unsigned integer of machine-word width, named "usize" in reading
// messages and published with the format "uint".
#pragma once

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::api::mcp {

struct Count {
    std::uint64_t value = 0;
    constexpr operator std::uint64_t() const { return value; }
    bool operator==(const Count&) const = default;
};

}  // namespace kelm::api::mcp

namespace kelm::core {

template <>
struct ValueCodec<api::mcp::Count> {
    static Result<api::mcp::Count> read(ValueSource& src) {
        auto v = record_detail::read_unsigned(src, std::numeric_limits<std::uint64_t>::max(), "usize");
        if (!v) return fail(std::move(v.error()));
        return api::mcp::Count{*v};
    }
    static void write(JsonWriter& w, const api::mcp::Count& v) { w.u64(v.value); }
    static nlohmann::json schema() { return {{"format", "uint"}, {"minimum", 0}, {"type", "integer"}}; }
};

}  // namespace kelm::core
