// Approving (deploying) and rejecting a pending promotion. Decisions run one
// at a time in the process; the store's conditional update is the last guard.
#include <atomic>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/routes/flow_api.hpp"
#include "api/routes/off_runtime.hpp"
#include "api/routes/promotion_common.hpp"
#include "api/routes/promotions.hpp"
#include "api/routes/route_mount.hpp"
#include "core/module_logger.hpp"
#include "core/text_clean.hpp"
#include "engine/deploy/flow_install.hpp"
#include "engine/executor/executor.hpp"
#include "flow/node_env/async_semaphore.hpp"
#include "flow/records/on_pool.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "release/promotion/lookup_rows.hpp"
#include "release/versions/defs.hpp"

namespace kelm::api::routes {
namespace {

using release::promotion::PromotionRow;
using release::promotion::PromotionStore;

// Held by a decision from the inbox read to its answer. A decision that
// waits for it holds no thread: four of them blocked on a plain mutex
// would fill the pool for blocking work that the deploy they wait for needs.
const pipeline::node_env::AsyncSemaphore& decision_lock() {
    // One permit, created by the first decision and shared by approve and reject, so a rejection
    // cannot slip in between an approval's inbox read and its write-back.
    static const pipeline::node_env::AsyncSemaphore lock(1);
    return lock;
}

// Raised by the test seam at the end of the file and lowered by the exchange in record_approval,
// so one call fails one write-back. It is atomic because the setter and the write-back may run on
// different threads.
std::atomic<bool> fail_write_back{false};

std::shared_ptr<spdlog::logger> promotions_log() { return core::module_logger("kelm_loom::api::promotions"); }

// 403 without `ok` naming both roles.
std::optional<ApiReply> require_approver_role(const pipeline::ReleaseManager& release, const iam::Identity& caller,
                                              AuditCtx* audit) {
    // The setting is read on each decision. Roles compare by rank, so with editor as the needed
    // role an admin passes too; nullopt means the caller may go on.
    const iam::Role needed = approver_role(release);
    if (caller.role >= needed) return std::nullopt;
    audit_set(audit, "error", "approver role required");
    const std::string word(needed.as_str());
    return ApiReply{403, nlohmann::json{{"error", "approving or rejecting a promotion needs the " + word + " role"},
                                        {"required_role", word},
                                        {"role", caller.role.as_str()}}};
}

ApiReply already_decided_error(std::string_view status) {
    // The status appears in the sentence and as a field of its own: "approved" gives "this
    // promotion is already approved" next to "status":"approved".
    return ApiReply{409, nlohmann::json{{"error", fmt::format("this promotion is already {}", status)},
                                        {"code", "already_decided"},
                                        {"status", status}}};
}

ApiReply inbox_error(const Error& error) {
    return api_error(500, release::promotion::promotion_inbox_error(error));
}

void audit_row(AuditCtx* audit, const PromotionRow& row) {
    audit_set(audit, "source_name", row.source_name);
    audit_set(audit, "source_environment", row.source_env);
    audit_set(audit, "source_version", row.source_version);
    audit_set(audit, "hash", row.hash);
}

// The row when it is still pending, else the reply that ends the decision.
std::expected<PromotionRow, ApiReply> pending_row(PromotionStore& store, std::int64_t id, AuditCtx* audit) {
    // Three outcomes end here: a failed read is a 500, an empty optional a 404, and a row whose
    // status is not pending a 409.
    auto row = store.get(id);
    if (!row) return std::unexpected(inbox_error(row.error()));
    if (!*row) return std::unexpected(promotion_not_found(id));
    // The source goes to the audit before the status check, so a decision refused with 409 still
    // records which bundle it was about.
    audit_row(audit, **row);
    if ((*row)->status != "pending") return std::unexpected(already_decided_error((*row)->status));
    return std::move(**row);
}

Result<pipeline::deploy::DefinitionsUndo> apply_bundle_definitions(const release::promotion::Bundle& bundle) {
    // Definitions go in before the rows, because the rows are written into lookup tables that the
    // definitions may have to create. The result carries an undo for the apps document, which may
    // be empty.
    auto applied = pipeline::deploy::apply_version_definitions(bundle.defs());
    if (!applied) return applied;
    const auto store = lookups::lookup_store();
    auto rows = release::promotion::apply_lookup_rows(
        bundle.lookup_data,
        [&store](std::string_view table, const std::vector<release::LookupRow>& rows) -> Result<void> {
            // The missing store is reported from inside the callback, so it fails the approval
            // only when there are rows to write.
            if (!store) return fail("lookup tables are not available on this instance");
            auto written = store->upsert_entries(table, rows);
            if (!written) return fail(Error(written.error()));
            return {};
        });
    if (!rows) {
        // Refused as a whole: the apps document goes back as it was.
        if (*applied)
            if (auto restored = (*applied)(); !restored)
                promotions_log()->error("the promotion's apps document could not be put back: {}",
                                        restored.error().chain());
        // The caller gets the reason the rows failed. A failure of the undo itself is only logged
        // and does not replace it.
        return fail(std::move(rows.error()));
    }
    // The undo passes on to the deploy, which may still fail after the definitions are in.
    return applied;
}

// A deploy whose write-back failed left the row pending while its flow is
// live: the decision is recorded as the approval it was, and any later
// decision answers that. None when no version carries this promotion.
std::optional<ApiReply> settle_deployed(PromotionStore& store, std::int64_t id, const iam::Identity& caller) {
    // Say promotion 5 went live as version 12 but its row stayed pending: the lookup gives 12, the
    // row is written as approved with version 12, and the caller gets a 409 with status
    // "approved".
    auto deployed = store.deployed_version_of(id);
    if (!deployed) return inbox_error(deployed.error());
    // The usual case: nothing was deployed for this promotion, and the decision goes on.
    if (!*deployed) return std::nullopt;
    if (auto written =
            store.decide(id, "approved", caller.name, std::nullopt, static_cast<std::int64_t>(**deployed));
        !written)
        return inbox_error(written.error());
    return already_decided_error("approved");
}

// What an approval deploys, or the answer that ends it first.
struct PreparedApproval {
    // When this is set the other two members are empty and must not be used; approve returns it at
    // once.
    std::optional<ApiReply> answer;
    pipeline::deploy::DeployRequest request;
    std::optional<PromotionStore> store;  // for the write-back
};

// Steps from the inbox read to the deploy request; blocking.
PreparedApproval prepare_approval(const pipeline::ReleaseManager& release, const iam::Identity& caller,
                                  AuditCtx* audit, std::int64_t id, const ApproveBody& body) {
    // Ends the preparation with a reply, an empty request and no store.
    const auto answer = [](ApiReply reply) { return PreparedApproval{std::move(reply), {}, std::nullopt}; };
    auto store = open_inbox(release);
    if (!store) return answer(std::move(store.error()));
    auto row = pending_row(*store, id, audit);
    if (!row) return answer(std::move(row.error()));
    // This has to come before the bundle and the variables are looked at. A promotion that is
    // already live must not be deployed again, nor be answered with a complaint about variables.
    if (auto settled = settle_deployed(*store, id, caller)) return answer(std::move(*settled));

    auto bundle = store->bundle(id);
    if (!bundle) {
        // A database error leaves the row pending, so the approval can be tried again. A bundle
        // that cannot be read will not improve, so the row is closed as failed with the reader's
        // message as its reason.
        if (!bundle.error().unreadable) return answer(api_error(500, "promotion inbox: " + bundle.error().message));
        auto marked = store->decide(id, "failed", caller.name, bundle.error().message, std::nullopt);
        if (!marked) return answer(inbox_error(marked.error()));
        audit_set(audit, "decision", "failed");
        return answer(api_error(500, bundle.error().message));
    }
    // Covers a row that has gone since pending_row read it.
    if (!*bundle) return answer(promotion_not_found(id));

    // Checked again here although the receipt reported them, since variables may have changed in
    // between. The row stays pending, so the same promotion can be approved once they are defined.
    const auto missing = promotion_missing_vars(release, (*bundle)->flow);
    if (!missing.empty()) {
        audit_set(audit, "error", "missing variables");
        audit_set(audit, "missing_vars", missing);
        return answer(ApiReply{422, nlohmann::json{{"error", "define these variables on this instance first: " +
                                                                 fmt::format("{}", fmt::join(missing, ", "))},
                                                   {"code", "missing_vars"},
                                                   {"missing_vars", missing}}});
    }
    PreparedApproval prepared;
    auto& request = prepared.request;
    request.kind = pipeline::deploy::VersionKind::promotion;
    request.actor = core::clean_line(caller.name);
    request.message = core::clean_note(body.message);
    // A message that is absent, or of which cleaning leaves nothing, gives way to a text built
    // from the row: environment development and version 2 give "Promotion from development v2".
    if (!request.message) request.message = fmt::format("Promotion from {} v{}", row->source_env, row->source_version);
    // The promotion id recorded with the version is the link by which settle_deployed later finds
    // that this promotion is live.
    request.source = release::versions::VersionSource{
        .name = row->source_name, .environment = row->source_env, .version = row->source_version, .promotion_id = id};
    // The flow is moved out before the rest of the bundle moves into the callable below, which
    // uses the definitions and the lookup rows.
    request.flow = std::move((*bundle)->flow);
    // Applied under the deploy lock, so that no other deploy's definitions
    // land between them and this flow; event types, tables and rows applied
    // before a failure stay (they only add or update), the apps document the
    // bundle replaced is put back.
    request.apply_definitions = [applied = std::make_shared<release::promotion::Bundle>(std::move(**bundle))] {
        return apply_bundle_definitions(*applied);
    };
    // The write-back runs after the deploy and reuses this store instead of opening the inbox a
    // second time.
    prepared.store = std::move(*store);
    return prepared;
}

// The approval's write-back; the flow is live whatever it gives.
void record_approval(PromotionStore& store, const iam::Identity& caller, std::int64_t id, std::uint64_t version) {
    // The exchange reads and clears the flag in one step; when it was set, the store is not
    // touched and the row stays pending.
    Result<bool> written = fail_write_back.exchange(false)
                               ? Result<bool>(fail("disk I/O error"))
                               : store.decide(id, "approved", caller.name, std::nullopt,
                                              static_cast<std::int64_t>(version));
    // The failure is logged and not returned, because the flow can no longer be refused. The next
    // decision on this id repairs the row through settle_deployed.
    if (!written) {
        promotions_log()->error("promotion {} deployed as version {} but the inbox row was not updated: {}", id,
                                version, written.error().chain());
    } else if (!*written) {
        // False means that the conditional update found no pending row, so something outside this
        // lock decided it during the deploy.
        promotions_log()->error("promotion {} was decided concurrently while it was being deployed", id);
    }
}

}  // namespace

boost::asio::awaitable<ApiReply> PromotionsApi::approve(ApiState state, iam::Identity caller, AuditCtx* audit,
                                                        std::int64_t id, ApproveBody body) {
    auto release = require_release(state);
    if (!release) co_return std::move(release.error());
    // The role is checked before the lock, so a caller who may not decide does not queue behind a
    // running deploy.
    if (auto refused = require_approver_role(**release, caller, audit)) co_return std::move(*refused);

    // The permit lives in this local until the coroutine returns, across the preparation, the
    // deploy and the write-back. Releasing it earlier would let a second approval read the row
    // while it is still pending.
    const auto decision = co_await decision_lock().acquire();
    PreparedApproval prepared =
        co_await off_runtime(state, [&] { return prepare_approval(**release, caller, audit, id, body); });
    if (prepared.answer) co_return std::move(*prepared.answer);

    // The executor is asked for after the preparation, so an unknown or already decided promotion
    // gets its own answer even where no executor is available.
    auto engine = require_executor(state);
    if (!engine) co_return std::move(engine.error());
    audit_set(audit, "promotion_id", id);
    ApiReply reply = co_await FlowApi::deploy(std::move(prepared.request), state, audit);
    // A refused deploy is passed on unchanged and the row stays pending, so the promotion can be
    // approved again or rejected.
    if (reply.status < 200 || reply.status > 299) co_return reply;

    std::uint64_t version = 0;
    if (reply.body.is_object()) {
        // The number is taken from the deploy's reply only when it is there as an unsigned
        // integer, otherwise version stays 0.
        const auto found = reply.body.find("version");
        if (found != reply.body.end() && found->is_number_unsigned()) version = found->get<std::uint64_t>();
    }
    audit_set(audit, "decision", "approved");
    audit_set(audit, "deployed_version", version);
    // The references in the lambda hold because this coroutine waits for the call to end. The
    // returned true carries no outcome; that goes to the log.
    co_await off_runtime(state, [&] {
        record_approval(*prepared.store, caller, id, version);
        return true;
    });
    co_return reply;
}

boost::asio::awaitable<ApiReply> PromotionsApi::reject(ApiState state, iam::Identity caller, AuditCtx* audit,
                                                       std::int64_t id, RejectBody body) {
    auto release = require_release(state);
    if (!release) co_return std::move(release.error());
    if (auto refused = require_approver_role(**release, caller, audit)) co_return std::move(*refused);
    const auto reason = core::clean_note(body.reason);
    // Comes before the lock and the inbox, so a rejection without a reason is a 400 even for an id
    // that does not exist.
    if (!reason) co_return api_error(400, "a reason is required to reject a promotion");

    const auto decision = co_await decision_lock().acquire();
    co_return co_await off_runtime(state, [&]() -> ApiReply {
        auto store = open_inbox(**release);
        if (!store) return std::move(store.error());
        auto row = pending_row(*store, id, audit);
        if (!row) return std::move(row.error());
        // A promotion that is already live cannot be rejected: the row is closed as approved and
        // the caller gets the 409.
        if (auto settled = settle_deployed(*store, id, caller)) return std::move(*settled);
        auto written = store->decide(id, "rejected", caller.name, reason, std::nullopt);
        if (!written) return inbox_error(written.error());
        // Reached when the row stopped being pending after pending_row read it. The new status is
        // not known here, hence the general word "decided".
        if (!*written) return already_decided_error("decided");
        audit_set(audit, "decision", "rejected");
        audit_set(audit, "reason", *reason);
        return ApiReply{200, nlohmann::json{{"ok", true}}};
    });
}

void promotion_seams::fail_next_promotion_write_back() { fail_write_back = true; }

}  // namespace kelm::api::routes
