/*
 * Shared first steps of the promotion handlers, turning a missing version store or an inbox that
 * does not open into a finished ApiReply that a handler returns as it stands, and reading the
 * approver role and variables anew from the release manager on each call.
 */
#include "api/routes/promotion_common.hpp"

#include <fmt/format.h>

#include "flow/model/var_refs.hpp"
#include "flow/vars/vars_store.hpp"
#include "release/promotion/approver_role.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::api::routes {

std::expected<release::promotion::PromotionStore, ApiReply> open_inbox(const pipeline::ReleaseManager& release) {
    // The null check comes first because the next line takes the connection from the version
    // store.
    if (!release.versions()) return std::unexpected(api_error(503, "release management is not initialised"));
    auto store = release::promotion::PromotionStore::open(release.versions()->connection());
    if (!store) return std::unexpected(api_error(500, release::promotion::promotion_inbox_error(store.error())));
    return std::move(*store);
}

ApiReply promotion_not_found(std::int64_t id) { return api_error(404, fmt::format("promotion {} not found", id)); }

iam::Role approver_role(const pipeline::ReleaseManager& release) {
    return release::promotion::parse_approver_role(release.settings().promotion.approver_role);
}

std::vector<std::string> promotion_missing_vars(const pipeline::ReleaseManager& release,
                                                const pipeline::model::FlowDoc& flow) {
    return release::vars::missing_vars(pipeline::model::collect_var_refs(flow.nodes), release.vars().get());
}

}  // namespace kelm::api::routes
