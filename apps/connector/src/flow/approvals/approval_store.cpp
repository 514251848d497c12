#include "flow/approvals/approval_store.hpp"

#include <fmt/format.h>

namespace kelm::pipeline::approvals {

namespace {

std::unexpected<ApprovalStoreError> error(ApprovalStoreError::Kind kind, std::string message) {
    return std::unexpected(ApprovalStoreError{kind, std::move(message)});
}

bool live(const ApprovalRow& row) {
    return row.status == "pending" || row.resume == "queued" || row.resume == "running";
}

}  // namespace

std::string ApprovalStoreError::text() const {
    switch (kind) {
        case Kind::missing: return "no such approval";
        case Kind::refused: return message;
        case Kind::database: return "approval store: " + message;
    }
    return message;
}

std::expected<Parked, ApprovalStoreError> InMemoryApprovalStore::park(const ParkRequest& request) {
    const std::string text = request.record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    if (text.size() > kMaxParkedBytes) {
        return error(ApprovalStoreError::Kind::refused,
                     fmt::format("the record is {} KiB: records over {} KiB are not parked", text.size() / 1024,
                                 kMaxParkedBytes / 1024));
    }
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return error(ApprovalStoreError::Kind::database, failure_);
    if (request.key) {
        for (const auto& [id, row] : rows_)  // lowest id first
            if (row.node_id == request.node_id && row.dedupe_key == request.key && live(row)) return Parked{id, true};
    }
    const std::int64_t now = core::Instant::now().unix_millis();
    ApprovalRow row;
    row.id = next_id_++;
    row.node_id = request.node_id;
    row.status = "pending";
    row.resume = "none";
    row.record = request.record;
    row.source = request.source;
    row.machine_id = request.machine_id;
    row.received = request.received;
    row.dedupe_key = request.key;
    row.created_ms = now;
    if (request.timeout_ms) row.expires_ms = now + static_cast<std::int64_t>(*request.timeout_ms);
    if (request.escalate_after_ms) row.escalate_ms = now + static_cast<std::int64_t>(*request.escalate_after_ms);
    row.parked_invocation = request.invocation_id;
    const auto id = row.id;
    rows_.emplace(id, std::move(row));
    return Parked{id, false};
}

ResumeClaim InMemoryApprovalStore::claim_resume(std::int64_t id, std::string_view node_id,
                                                std::uint64_t invocation_id) {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return {};
    const auto it = rows_.find(id);
    if (it == rows_.end()) return {};
    auto& row = it->second;
    if (row.node_id == node_id && row.resume == "queued" && row.status != "pending") {
        row.resume = "running";
        row.resumed_ms = core::Instant::now().unix_millis();
        row.resume_invocation = invocation_id;
        return ResumeClaim{ResumeClaim::Kind::claimed, row};
    }
    if (row.node_id == node_id && row.resume == "running") return ResumeClaim{ResumeClaim::Kind::being_resumed, {}};
    return {};
}

std::expected<ApprovalRow, ApprovalStoreError> InMemoryApprovalStore::get(std::int64_t id) {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return error(ApprovalStoreError::Kind::database, failure_);
    const auto it = rows_.find(id);
    if (it == rows_.end()) return error(ApprovalStoreError::Kind::missing, {});
    return it->second;
}

std::expected<ApprovalRow, ApprovalStoreError> InMemoryApprovalStore::decide(std::int64_t id, std::string status,
                                                                             std::optional<std::string> by,
                                                                             std::optional<std::string> role,
                                                                             std::optional<std::string> comment,
                                                                             std::int64_t now_ms) {
    std::lock_guard lock(mu_);
    const auto it = rows_.find(id);
    if (it == rows_.end()) return error(ApprovalStoreError::Kind::missing, {});
    auto& row = it->second;
    if (row.status != "pending") return error(ApprovalStoreError::Kind::refused, "approval is already decided");
    row.status = std::move(status);
    row.decided_by = std::move(by);
    row.decided_role = std::move(role);
    row.comment = std::move(comment);
    row.decided_ms = now_ms;
    row.resume = "queued";
    return row;
}

void InMemoryApprovalStore::fail_with(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
}

nlohmann::json approval_decision(const ApprovalRow& row) {
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json at = nullptr;
    if (row.decided_ms) at = core::format_rfc3339_seconds(core::Instant::from_unix_millis(*row.decided_ms));
    return nlohmann::json{{"id", row.id},
                          {"decision", row.status},
                          {"by", opt(row.decided_by)},
                          {"role", opt(row.decided_role)},
                          {"at", std::move(at)},
                          {"comment", opt(row.comment)}};
}

nlohmann::json resumed_record(const ApprovalRow& row) {
    nlohmann::json record = row.record;
    if (record.is_object()) {
        record["_approval"] = approval_decision(row);
        record["_approval_resume"] = nlohmann::json{{"id", row.id}};
    }
    return record;
}

core::StoreSlot<ApprovalStore>& approval_store_slot() {
    static core::StoreSlot<ApprovalStore> slot(
        []() -> Result<std::shared_ptr<ApprovalStore>> { return std::make_shared<InMemoryApprovalStore>(); });
    return slot;
}

}  // namespace kelm::pipeline::approvals
