// The inbox side of promotion: receiving a signed bundle, the list and the
// review of one promotion. Nothing here changes the live flow.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/routes/promotion_common.hpp"
#include "api/routes/promotions.hpp"
#include "api/routes/route_mount.hpp"
#include "core/instant.hpp"
#include "engine/deploy/flow_install.hpp"
#include "engine/executor/executor.hpp"
#include "release/promotion/approver_role.hpp"
#include "release/promotion/bundle_signature.hpp"
#include "release/versions/version_diff.hpp"

namespace kelm::api::routes {
namespace {

using release::promotion::PromotionRow;
using release::promotion::PromotionStore;

// Applies when the query gives no limit; list clamps what the query does give.
constexpr std::uint64_t kDefaultLimit = 50;
constexpr std::uint64_t kMaxLimit = 500;

// Keeps the key with a null value when nothing is set, so a reader of the summary finds the same
// keys for a pending and a decided promotion.
nlohmann::json optional_json(const auto& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// Used for the rows of list and as the base of the body in detail, so both show a promotion with
// the same fields. It reads the row only and never parses the stored bundle.
nlohmann::json promotion_summary(const PromotionRow& row) {
    using release::promotion::promotion_time_text;
    // The JSON library turns a braced list into an object when each element is a pair that starts
    // with a string; the nested braces of "source" rely on the same rule.
    return nlohmann::json{
        {"id", row.id},
        {"status", row.status},
        {"received_at", promotion_time_text(row.received_at_ms)},
        {"source",
         {{"name", row.source_name},
          {"environment", row.source_env},
          {"version", row.source_version},
          {"hash", row.hash}}},
        {"sent_by", row.sent_by},
        {"message", optional_json(row.message)},
        {"nodes", row.nodes},
        {"edges", row.edges},
        {"decided_by", optional_json(row.decided_by)},
        {"decided_at", row.decided_at_ms ? nlohmann::json(promotion_time_text(*row.decided_at_ms))
                                         : nlohmann::json(nullptr)},
        {"decision_reason", optional_json(row.decision_reason)},
        {"deployed_version", optional_json(row.deployed_version)},
    };
}

ApiReply PromotionsApi::receive(const ApiState& state, const iam::Identity& caller, AuditCtx* audit,
                                const release::promotion::SignedBundle& body) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    auto store = open_inbox(**release);
    if (!store) return std::move(store.error());

    // Every check runs before the connection is locked.
    auto verified = release::promotion::verify_signed_bundle(body, (*release)->settings().promotion.trusted_sources);
    if (!verified) {
        // The kind of the failure picks both the code and the status, for example 401 with
        // "untrusted_source" for a source that is not configured.
        const auto code = release::promotion::receive_error_code(verified.error().kind);
        audit_set(audit, "error", std::string(code));
        // The payload has not passed verification here, so each level is checked before it is read
        // and the name serves the audit alone. With {"source":{"name":7}} the name is left out of
        // the audit.
        const auto name = body.payload.is_object() ? body.payload.find("source") : body.payload.end();
        if (name != body.payload.end() && name->is_object()) {
            const auto text = name->find("name");
            if (text != name->end() && text->is_string())
                audit_set(audit, "source_name", release::promotion::clean_label(text->get<std::string>()));
        }
        return ApiReply{release::promotion::receive_error_status(verified.error().kind),
                        nlohmann::json{{"ok", false}, {"error", verified.error().message}, {"code", code}}};
    }
    const auto& bundle = verified->bundle;
    const auto& source = bundle.source;
    // From here on the values come from the verified bundle and replace the unverified reading
    // above.
    audit_set(audit, "source_name", source.name);
    audit_set(audit, "source_environment", source.environment);
    audit_set(audit, "source_version", source.version);
    audit_set(audit, "hash", source.hash);

    // sent_by is the identity behind the request, while source_name is what the bundle says, and
    // the two may differ. The node and edge counts are stored with the row so that the list can
    // show them without reading bundles. Moving the canonical text out leaves verified->bundle, to
    // which bundle and source refer, untouched.
    release::promotion::NewPromotion promotion{.received_at_ms = core::Instant::now().unix_millis(),
                                               .source_name = source.name,
                                               .source_env = source.environment,
                                               .source_version = source.version,
                                               .hash = source.hash,
                                               .sent_by = caller.name,
                                               .message = source.message,
                                               .nodes = bundle.flow.nodes.size(),
                                               .edges = bundle.flow.edges.size(),
                                               .bundle = std::move(verified->canonical)};
    // Looking for an identical pending promotion and filing the new one is a single call on the
    // store, so that of two equal receipts at once one is filed and the other is told it is a
    // duplicate.
    auto filed = store->file_pending(promotion);
    if (!filed) return api_error(500, release::promotion::promotion_inbox_error(filed.error()));
    if (filed->duplicate) {
        audit_set(audit, "error", "duplicate");
        // The id is that of the promotion already waiting, so the sender can find it.
        audit_set(audit, "promotion_id", filed->id);
        return ApiReply{409, nlohmann::json{{"ok", false},
                                            {"error", fmt::format("an identical promotion is already pending (#{})",
                                                                  filed->id)},
                                            {"code", "duplicate"},
                                            {"id", filed->id}}};
    }
    // Missing variables do not refuse the receipt. They are reported early, and the approval is
    // where they block.
    const auto missing = promotion_missing_vars(**release, bundle.flow);
    audit_set(audit, "promotion_id", filed->id);
    audit_set(audit, "missing_vars", missing);
    return ApiReply{201, nlohmann::json{{"id", filed->id}, {"status", "pending"}, {"missing_vars", missing}}};
}

ApiReply PromotionsApi::list(const ApiState& state, const std::optional<std::string>& status,
                             std::optional<std::uint64_t> limit) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    // The comparison is exact, so "Pending" is refused with a 400 and does not pass as a filter
    // that matches nothing.
    if (status && *status != "pending" && *status != "approved" && *status != "rejected" && *status != "failed")
        return api_error(400, "status must be pending, approved, rejected or failed");
    auto store = open_inbox(**release);
    if (!store) return std::move(store.error());
    // Out-of-range limits are pulled in and not refused: none gives 50, 0 gives 1 and 100000 gives
    // 500. The result therefore fits the signed type in the next call.
    const auto effective = std::clamp<std::uint64_t>(limit.value_or(kDefaultLimit), 1, kMaxLimit);
    auto rows = store->list(status, static_cast<std::int64_t>(effective));
    if (!rows) return api_error(500, release::promotion::promotion_inbox_error(rows.error()));
    nlohmann::json promotions = nlohmann::json::array();
    for (const auto& row : *rows) promotions.push_back(promotion_summary(row));
    const auto approver = release::promotion::parse_approver_role((*release)->settings().promotion.approver_role);
    return ApiReply{200, nlohmann::json{{"approver_role", approver == iam::Role::Editor ? "editor" : "admin"},
                                        {"promotions", std::move(promotions)}}};
}

ApiReply PromotionsApi::detail(const ApiState& state, const iam::Identity& caller, std::int64_t id) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    auto store = open_inbox(**release);
    if (!store) return std::move(store.error());
    auto row = store->get(id);
    if (!row) return api_error(500, release::promotion::promotion_inbox_error(row.error()));
    if (!*row) return promotion_not_found(id);
    auto bundle = store->bundle(id);
    if (!bundle) {
        // A look at a damaged bundle reports it and leaves the row pending; marking it failed is
        // left to approve.
        if (bundle.error().unreadable) return api_error(500, bundle.error().message);
        return api_error(500, "promotion inbox: " + bundle.error().message);
    }
    if (!*bundle) return promotion_not_found(id);
    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    // The live state is read once, so that the flow compared and the version shown as "from"
    // belong together.
    const auto live = (*engine)->flow_state().live();

    nlohmann::json body = promotion_summary(**row);
    // Stands in when no flow is live, so the diff is taken against a flow without nodes. It must
    // outlive live_flow, which may refer to it.
    const pipeline::model::FlowDoc empty;
    const auto& live_flow = live->flow ? *live->flow : empty;
    // The left side is this instance as it runs now, flow and definitions; the right side is what
    // the bundle would bring.
    nlohmann::json diff = release::versions::diff_versions(live_flow, pipeline::deploy::collect_version_definitions(),
                                                           (*bundle)->flow, (*bundle)->defs());
    diff["from"] = live->version;
    // A promotion has no version number on this instance until it is deployed.
    diff["to"] = nullptr;
    body["diff"] = std::move(diff);
    body["missing_vars"] = promotion_missing_vars(**release, (*bundle)->flow);
    // The same comparison as the one that guards approve and reject, so what the caller is shown
    // agrees with what a decision would answer.
    body["can_decide"] = caller.role >= approver_role(**release);
    body["flow"] = (*bundle)->flow.to_json_value();
    return ApiReply{200, std::move(body)};
}

}  // namespace kelm::api::routes
