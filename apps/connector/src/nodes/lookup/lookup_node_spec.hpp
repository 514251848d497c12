// Settings of a lookup node: which lookup table to read, the key template
// that picks an entry, where the entry's columns go in the record, and what
// a record without a usable entry does.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::nodes::lookup {

// What a record does when its key has no usable entry.
enum class LookupOnMissing : std::uint8_t {
    fail,         // the record fails
    pass,         // the record continues unchanged
    use_default,  // the node's `default` columns stand in for the entry
};

struct LookupNodeSpec {
    std::string id;
    std::string table;
    std::string key;  // a ${path} template; plain text is a constant key
    // Record path -> column, in ascending byte order of the path.
    std::optional<std::map<std::string, std::string>> set;
    std::optional<std::string> into;  // record path of the whole entry
    LookupOnMissing on_missing = LookupOnMissing::fail;
    // Column -> value, used with `on_missing` "default".
    std::optional<std::map<std::string, nlohmann::json>> default_values;  // key `default`
    bool operator==(const LookupNodeSpec&) const = default;
};

}  // namespace kelm::pipeline::nodes::lookup

namespace kelm::core {

template <>
struct EnumInfo<pipeline::nodes::lookup::LookupOnMissing> {
    static constexpr std::string_view name = "LookupOnMissing";
    static constexpr std::array words = {word(pipeline::nodes::lookup::LookupOnMissing::fail, "fail"),
                                         word(pipeline::nodes::lookup::LookupOnMissing::pass, "pass"),
                                         word(pipeline::nodes::lookup::LookupOnMissing::use_default, "default")};
};

// Other members of the node object (its `type` among them) pass unread.
// Written back, `set`, `into` and `default` only when present; `on_missing`
// always, its default included.
template <>
struct RecordInfo<pipeline::nodes::lookup::LookupNodeSpec> {
    using R = pipeline::nodes::lookup::LookupNodeSpec;
    static constexpr std::string_view name = "LookupNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("table", &R::table).required(),
        field("key", &R::key).required(),
        field("set", &R::set),
        field("into", &R::into),
        field("on_missing", &R::on_missing),
        field("default", &R::default_values),
    };
};

extern template Result<pipeline::nodes::lookup::LookupNodeSpec> read_value<pipeline::nodes::lookup::LookupNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::lookup::LookupNodeSpec>(
    JsonWriter&, const pipeline::nodes::lookup::LookupNodeSpec&);

}  // namespace kelm::core
