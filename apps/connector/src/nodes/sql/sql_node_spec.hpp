// Settings of a sql node: one PostgreSQL statement per record, with ${path}
// placeholders that become bound parameters, and where its result goes.
// Every optional key stays absent as written; the node's build supplies the
// defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record.hpp"

namespace kelm::pipeline::nodes::sql {

struct SqlNodeSpec {
    std::string id;
    std::string query;
    std::optional<std::string> mode;  // "query" (absent, blank) or "execute"
    std::optional<std::string> into;  // top-level field of the result; absent: "sql"
    std::optional<bool> first;        // query mode: the first row only
    std::optional<bool> read_only;
    std::optional<std::uint64_t> max_rows;    // query mode; absent: 1000
    std::optional<std::uint64_t> timeout_ms;  // absent: 10000; clamped to 100 ... 600000
    bool operator==(const SqlNodeSpec&) const = default;
};

struct SqlNodeMode {
    enum Value : std::uint8_t { Query, Execute };
    Value value = Query;

    constexpr SqlNodeMode() = default;
    constexpr SqlNodeMode(Value v) : value(v) {}        // NOLINT(google-explicit-constructor): used as the enum
    constexpr operator Value() const { return value; }  // NOLINT(google-explicit-constructor)

    // The trimmed `mode`: absent, empty or "query" is Query, "execute" is
    // Execute (case matters); fails with "sql node '{id}': mode must be
    // "query" or "execute", got '{trimmed}'".
    static Result<SqlNodeMode> parse(const SqlNodeSpec& spec);
};

}  // namespace kelm::pipeline::nodes::sql

namespace kelm::core {

// Other members of the node object (its `type` among them) pass unread; a
// null counts as absent; absent members are not written back.
template <>
struct RecordInfo<pipeline::nodes::sql::SqlNodeSpec> {
    using R = pipeline::nodes::sql::SqlNodeSpec;
    static constexpr std::string_view name = "SqlNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),  field("query", &R::query).required(),
        field("mode", &R::mode),         field("into", &R::into),
        field("first", &R::first),       field("read_only", &R::read_only),
        field("max_rows", &R::max_rows), field("timeout_ms", &R::timeout_ms),
    };
};

extern template Result<pipeline::nodes::sql::SqlNodeSpec> read_value<pipeline::nodes::sql::SqlNodeSpec>(ValueSource&,
                                                                                                        NullPolicy);
extern template void write_value<pipeline::nodes::sql::SqlNodeSpec>(JsonWriter&,
                                                                    const pipeline::nodes::sql::SqlNodeSpec&);

}  // namespace kelm::core
