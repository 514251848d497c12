// The run-time sql node: binds the record's values as parameters of its
// compiled statement, runs it in a short transaction of its own on a pooled
// PostgreSQL connection and stores the rows or the affected count in the
// record. Statements run on the environment's call threads; the step waits
// for the answer without blocking its thread and gives up at the node's time
// allowance. In a flow test it only records what it would have run.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "flow/node_env/node_env.hpp"
#include "nodes/sql/sql_node.hpp"
#include "nodes/sql/sql_node_pool.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::sql {

class SqlRunNode final : public records::PipelineNode {
public:
    // `env` supplies the secret providers, instance variables and the secret
    // allowlist; without one the process-wide providers and variables serve
    // and no secret is allowed. `pool`, when given, is used instead of the
    // process-wide one.
    SqlRunNode(SqlNode node, std::shared_ptr<const node_env::HttpEnv> env, std::shared_ptr<SqlNodePool> pool = nullptr);

    std::string_view kind() const override { return "sql"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;

    // The parameters' values from the record, in order, or the message of
    // the first that does not resolve.
    Result<std::vector<nlohmann::json>> resolve_sql_params(const nlohmann::json& record) const;

private:
    records::NodeOutcome failed(records::Frame frame, std::string message, bool retry) const;

    SqlNode node_;
    std::shared_ptr<const node_env::HttpEnv> env_;
    std::shared_ptr<SqlNodePool> pool_;
    std::shared_ptr<core::BlockingPool> calls_;
};

}  // namespace kelm::pipeline::nodes::sql
