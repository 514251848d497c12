// What one step of a node yields: frames to route on, or the end of the
// record's path (done, a permanent failure, a transient one). A node that
// ends a path hands back the trace its frame had gathered.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/ack.hpp"
#include "flow/records/frame.hpp"

namespace kelm::pipeline::records {

namespace outcome {

// Each frame leaves on the port "out".
struct Continue {
    std::vector<Frame> frames;
};

// Each frame leaves on its named port.
struct Emit {
    std::vector<std::pair<std::string, Frame>> frames;
};

// The path ends here and counts as done (rejected by a filter, accepted by a
// sink, a duplicate, parked for approval).
struct Drop {
    std::vector<TraceEntry> trace;
};

// Repeating would not help: the step failed for good.
struct Fail {
    std::string message;
    std::vector<TraceEntry> trace;
};

// A later delivery may succeed.
struct Retry {
    std::string message;
    std::vector<TraceEntry> trace;
};

// As Continue, and `hook` runs once the whole record has settled (a dedupe
// key is committed only when everything downstream succeeded).
struct ContinueAfter {
    std::function<void(core::AckOutcome)> hook;
    std::vector<Frame> frames;
};

}  // namespace outcome

// In this order: the executor and the flow test read the index.
using NodeOutcome = std::variant<outcome::Continue, outcome::Emit, outcome::Drop, outcome::Fail, outcome::Retry,
                                 outcome::ContinueAfter>;

}  // namespace kelm::pipeline::records
