/*
 * Turns a node's optional settings into a complete SqlNode, stopping at the first error. The
 * statement is compiled before the mode is parsed, so when both are wrong the statement's error is
 * reported.
 */
#include "nodes/sql/sql_node.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace kelm::pipeline::nodes::sql {
namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 10000;
constexpr std::uint64_t kMinTimeoutMs = 100;
constexpr std::uint64_t kMaxTimeoutMs = 600000;
constexpr std::uint64_t kDefaultMaxRows = 1000;

}  // namespace

Result<SqlNode> build_sql_node(const SqlNodeSpec& spec) {
    auto compiled = compile_sql_query(spec);
    if (!compiled) return fail(std::move(compiled.error()));
    auto mode = SqlNodeMode::parse(spec);
    if (!mode) return fail(std::move(mode.error()));
    SqlNode node;
    node.id = spec.id;
    node.sql = std::move(compiled->text);
    node.params = std::move(compiled->params);
    node.into = spec.into && !core::is_blank(*spec.into) ? *spec.into : std::string("sql");
    // A given value is clamped, not refused: 5 becomes 100.
    const std::uint64_t timeout_ms =
        spec.timeout_ms ? std::clamp(*spec.timeout_ms, kMinTimeoutMs, kMaxTimeoutMs) : kDefaultTimeoutMs;
    node.timeout = std::chrono::milliseconds(timeout_ms);
    // A given 0 is kept: the run then asks for LIMIT 1 and refuses a query that returns a row.
    node.max_rows = spec.max_rows.value_or(kDefaultMaxRows);
    node.mode = *mode;
    node.first = spec.first.value_or(false);
    node.read_only = spec.read_only.value_or(false);
    return node;
}

}  // namespace kelm::pipeline::nodes::sql
