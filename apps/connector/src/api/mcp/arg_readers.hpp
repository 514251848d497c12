// The readers of the argument types that several tools share or that have a
// reader of their own; every other type is read with `read_args<T>`. Each
// takes the called tool's name for its message.
#pragma once

#include <string_view>

#include "api/mcp/arg_reader.hpp"
#include "api/mcp/args_dead_letters.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/assurance_args.hpp"

namespace kelm::api::mcp {

inline Result<NoArgs> read_no_args(std::string_view tool, ArgEntries a) {
    return read_args<NoArgs>(tool, std::move(a));
}
inline Result<IdArgs> read_id_args(std::string_view tool, ArgEntries a) {
    return read_args<IdArgs>(tool, std::move(a));
}
inline Result<AppIdArgs> read_app_id_args(std::string_view tool, ArgEntries a) {
    return read_args<AppIdArgs>(tool, std::move(a));
}
inline Result<ApprovalIdArgs> read_approval_id_args(std::string_view tool, ArgEntries a) {
    return read_args<ApprovalIdArgs>(tool, std::move(a));
}
inline Result<DecideApprovalArgs> read_decide_approval_args(std::string_view tool, ArgEntries a) {
    return read_args<DecideApprovalArgs>(tool, std::move(a));
}
inline Result<DecideGoLiveArgs> read_decide_go_live_args(std::string_view tool, ArgEntries a) {
    return read_args<DecideGoLiveArgs>(tool, std::move(a));
}
inline Result<ListCasesArgs> read_list_cases_args(std::string_view tool, ArgEntries a) {
    return read_args<ListCasesArgs>(tool, std::move(a));
}
inline Result<BulkDeadLettersArgs> read_bulk_dead_letters_args(std::string_view tool, ArgEntries a) {
    return read_args<BulkDeadLettersArgs>(tool, std::move(a));
}
inline Result<TraceJobsArgs> read_trace_jobs_args(std::string_view tool, ArgEntries a) {
    return read_args<TraceJobsArgs>(tool, std::move(a));
}

// The dead-letter API's bulk request from the arguments, member by member:
// no default added, no check made. `Body` is that API's request type, which
// the calling handler holds.
template <class Body>
Body bulk_dead_letter_request(const BulkDeadLettersArgs& a) {
    Body b;
    b.ids = a.ids;
    b.status = a.status;
    b.source = a.source;
    b.node = a.node;
    b.q = a.q;
    b.since = a.since;
    b.until = a.until;
    if (a.limit) b.limit = a.limit->value;
    b.to = a.to;
    b.to_node = a.to_node;
    b.wait_ms = a.wait_ms;
    b.reason = a.reason;
    b.confirm_all = a.confirm_all;
    return b;
}

}  // namespace kelm::api::mcp
