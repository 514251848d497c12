// What the inbox handlers share: the store on the version database's
// connection, the not-found reply, the approver role and the variables a
// promoted flow lacks here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "api/api_types.hpp"
#include "engine/executor/release_manager.hpp"
#include "flow/model/flow_doc.hpp"
#include "iam/role.hpp"
#include "release/promotion/promotion_store.hpp"

namespace kelm::api::routes {

// 500 "promotion inbox: " and the database's text when the schema fails.
std::expected<release::promotion::PromotionStore, ApiReply> open_inbox(const pipeline::ReleaseManager& release);

// 404 "promotion {id} not found".
ApiReply promotion_not_found(std::int64_t id);

// `promotion.approver_role` read as editor or admin.
iam::Role approver_role(const pipeline::ReleaseManager& release);

// The variables the flow refers to that this instance does not define,
// sorted, each once.
std::vector<std::string> promotion_missing_vars(const pipeline::ReleaseManager& release,
                                                const pipeline::model::FlowDoc& flow);

}  // namespace kelm::api::routes
