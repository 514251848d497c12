// What every posting node of the deployed flow posts now and who signed it
// off: the document behind the posting-status route, its MCP tool and the
// apps' data source. Blocking: it reads the go-live requests.
#pragma once

#include <nlohmann/json.hpp>

#include "finance/golive/golive_store.hpp"
#include "flow/model/flow_doc.hpp"

namespace kelm::finance {

// Only these renderings are shown as they are; a mode may read the process
// environment, and its rendering is no one's to see.
inline constexpr std::string_view kShownModes[] = {"live", "read_only", "sandbox_only", "unset"};

// id, var, value, status, reason, requested_by, requested_at, decided_by,
// decided_role, decided_at, comment.
nlohmann::json golive_request_brief(const GoLiveRequest& request);

// Never fails: a store error leaves the request data out. `environment` is
// the instance's environment view, shown unchanged.
nlohmann::json posting_status_view(const GoLiveContext& context, const nlohmann::json& environment,
                                   const pipeline::model::FlowDoc& flow, GoLiveStore& store);

}  // namespace kelm::finance
