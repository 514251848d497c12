// The run-time lookup node: renders a key from the record, reads the
// table's entry for it from the lookup store and writes its columns into the
// record. Every record reads the store anew, so table edits apply at once;
// the read runs on the pool for blocking work, never on the lane's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/lookup_store.hpp"
#include "nodes/lookup/lookup_node_spec.hpp"
#include "flow/records/pipeline_node.hpp"
#include "flow/template/template.hpp"

namespace kelm::pipeline::nodes::lookup {

// Runs blocking work on the pool for it.
using BlockingRun = std::function<void(std::function<void()>)>;

class LookupNode final : public records::PipelineNode {
public:
    // `set` as (record path, column) in ascending path order; an unset
    // `blocking` reads the store on the calling thread.
    LookupNode(LookupNodeSpec spec, Template key, std::vector<std::pair<std::string, std::string>> set,
               std::shared_ptr<events::LookupStore> store, BlockingRun blocking)
        : spec_(std::move(spec)),
          key_(std::move(key)),
          set_(std::move(set)),
          store_(std::move(store)),
          blocking_(std::move(blocking)) {}

    std::string_view kind() const override { return "lookup"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;
    bool executor_timeout() const override { return true; }

private:
    LookupNodeSpec spec_;
    Template key_;
    std::vector<std::pair<std::string, std::string>> set_;
    std::shared_ptr<events::LookupStore> store_;
    BlockingRun blocking_;
};

}  // namespace kelm::pipeline::nodes::lookup
