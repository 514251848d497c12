// The sql node's settings reader and writer, compiled once here, and the
// reading of its mode.
#include "nodes/sql/sql_node_spec.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::core {

template Result<pipeline::nodes::sql::SqlNodeSpec> read_value<pipeline::nodes::sql::SqlNodeSpec>(ValueSource&,
                                                                                                 NullPolicy);
template void write_value<pipeline::nodes::sql::SqlNodeSpec>(JsonWriter&, const pipeline::nodes::sql::SqlNodeSpec&);

}  // namespace kelm::core

namespace kelm::pipeline::nodes::sql {

Result<SqlNodeMode> SqlNodeMode::parse(const SqlNodeSpec& spec) {
    if (!spec.mode) return SqlNodeMode{Query};
    const std::string_view mode = core::trim_unicode(*spec.mode);
    if (mode.empty() || mode == "query") return SqlNodeMode{Query};
    if (mode == "execute") return SqlNodeMode{Execute};
    return fail(fmt::format("sql node '{}': mode must be \"query\" or \"execute\", got '{}'", spec.id, mode));
}

}  // namespace kelm::pipeline::nodes::sql
