// The run-time printer node: works out the record's print jobs (one
// printer, every enabled printer of a line, or the record's own job
// array), sends them all at once through the printer registry, waits for
// every outcome and passes the record on with `printer_result`, or fails it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nodes/printer/printer_node_spec.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::printer {
class PrinterRegistry;
}

namespace kelm::pipeline::nodes::printing {

inline constexpr std::size_t kMaxPrintJobs = 64;
inline constexpr std::chrono::milliseconds kDeadlineMargin{500};

// Each job's time: what is left before the invocation's deadline less
// 500 ms (0 when less is left), capped by `timeout_ms`.
std::chrono::milliseconds print_budget(std::chrono::steady_clock::time_point deadline,
                                       std::chrono::steady_clock::time_point now,
                                       std::optional<std::uint64_t> timeout_ms);

// The running registry, or null.
using RegistryLookup = std::function<std::shared_ptr<kelm::printer::PrinterRegistry>()>;
// The process-wide registry slot.
RegistryLookup running_printer_registry();

class PrinterNode final : public records::PipelineNode {
public:
    PrinterNode(printer::PrinterNodeSpec spec, RegistryLookup registry = running_printer_registry());

    std::string_view kind() const override { return "printer"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;

private:
    printer::PrinterNodeSpec spec_;
    RegistryLookup registry_;
};

}  // namespace kelm::pipeline::nodes::printing
