// Encoding one record value for the PostgreSQL type the server inferred for
// its parameter, in the binary wire form. Values always travel as bound
// parameters; types outside the common set are refused with a hint to cast
// in the statement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace kelm::pipeline::nodes::sql {

enum class SqlBound : std::uint8_t { null, written };

// The refusal of a parameter whose type the node cannot bind.
std::string unsupported_parameter_type(std::string_view type);

struct SqlBindValue {
    nlohmann::json value;

    // Appends the value's bytes for `type` (the type's PostgreSQL name, e.g.
    // "int4") to `out`, or tells that it is SQL NULL. A refusal ("a {type}
    // parameter: {reason}", or "value too large to transmit") leaves `out`
    // as it was.
    Result<SqlBound> to_sql(std::string_view type, std::string& out) const;
};

// The text a value converts from: a JSON text is itself, anything else its
// compact JSON.
std::string sql_value_text(const nlohmann::json& value);

}  // namespace kelm::pipeline::nodes::sql
