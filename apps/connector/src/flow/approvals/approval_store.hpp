// The approvals store as the approve node reaches it: parking a record
// until a person decides, and claiming a decided approval when its record
// comes back. `approvals.db`, its worker, sweep and API come later; until
// then `InMemoryApprovalStore` stands in, with the same rules.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "core/store_slot.hpp"

namespace kelm::pipeline::approvals {

// Records whose JSON text is longer are refused.
inline constexpr std::size_t kMaxParkedBytes = 1'048'576;

struct ParkRequest {
    std::string node_id;
    std::string label;
    std::string source;
    std::string machine_id;
    core::Instant received;
    nlohmann::json record;
    std::optional<nlohmann::json> origin;
    std::string title;
    std::string summary;
    std::optional<std::int64_t> amount_micro;
    std::optional<std::string> currency;
    std::optional<std::string> key;
    std::string role;  // "operator", "editor" or "admin"
    std::vector<std::string> users;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> escalate_after_ms;
    std::uint64_t invocation_id = 0;
};

struct Parked {
    std::int64_t id = 0;
    bool already_waiting = false;  // a live approval of the node has the key
};

// One approval as the node reads it back.
struct ApprovalRow {
    std::int64_t id = 0;
    std::string node_id;
    std::string status;  // pending, approved, rejected, timed_out
    std::optional<std::string> decided_by;
    std::optional<std::string> decided_role;
    std::optional<std::int64_t> decided_ms;
    std::optional<std::string> comment;
    std::string resume;  // none, queued, running
    // What the worker rebuilds the record from.
    nlohmann::json record;
    std::string source;
    std::string machine_id;
    core::Instant received;
    std::optional<std::string> dedupe_key;
    std::int64_t created_ms = 0;
    std::optional<std::int64_t> expires_ms;
    std::optional<std::int64_t> escalate_ms;
    std::uint64_t parked_invocation = 0;
    std::optional<std::uint64_t> resume_invocation;
    std::optional<std::int64_t> resumed_ms;
};

// A refusal (too large, not writable) is the node's record at fault; any
// other failure may pass.
struct ApprovalStoreError {
    enum class Kind : std::uint8_t { missing, refused, database };
    Kind kind = Kind::database;
    std::string message;
    // "no such approval", the refusal's message, or "approval store: {message}".
    std::string text() const;
};

struct ResumeClaim {
    enum class Kind : std::uint8_t { claimed, being_resumed, not_claimable };
    Kind kind = Kind::not_claimable;
    std::optional<ApprovalRow> row;  // when claimed
};

class ApprovalStore {
public:
    virtual ~ApprovalStore() = default;
    // With a key, the look-up of a live approval of the node and the
    // insert happen under one hold of the store. Blocking.
    virtual std::expected<Parked, ApprovalStoreError> park(const ParkRequest& request) = 0;
    // Moves a decided, queued approval of `node_id` to running, as one
    // conditional update. Store errors answer not claimable. Blocking.
    virtual ResumeClaim claim_resume(std::int64_t id, std::string_view node_id, std::uint64_t invocation_id) = 0;
    virtual std::expected<ApprovalRow, ApprovalStoreError> get(std::int64_t id) = 0;
};

class InMemoryApprovalStore final : public ApprovalStore {
public:
    std::expected<Parked, ApprovalStoreError> park(const ParkRequest& request) override;
    ResumeClaim claim_resume(std::int64_t id, std::string_view node_id, std::uint64_t invocation_id) override;
    std::expected<ApprovalRow, ApprovalStoreError> get(std::int64_t id) override;

    // A person's (or the sweep's) decision: `status` approved, rejected or
    // timed_out, and the resume queued. Fails for an approval that is not
    // pending.
    std::expected<ApprovalRow, ApprovalStoreError> decide(std::int64_t id, std::string status,
                                                          std::optional<std::string> by,
                                                          std::optional<std::string> role,
                                                          std::optional<std::string> comment, std::int64_t now_ms);
    // Every later call fails as a database failure with `message`.
    void fail_with(std::string message);

private:
    std::mutex mu_;
    std::map<std::int64_t, ApprovalRow> rows_;
    std::int64_t next_id_ = 1;
    std::string failure_;
};

// The record the approvals worker puts back into the flow for a decided
// approval: the stored record with `_approval` (the decision) and
// `_approval_resume` ({"id": N}) added when it is an object.
nlohmann::json resumed_record(const ApprovalRow& row);

// The decision a resumed record carries: id, decision, by, role, at, comment.
nlohmann::json approval_decision(const ApprovalRow& row);

// The process-wide store approve nodes are built with; an empty slot gets
// the in-memory stand-in, whose approvals last until the process ends.
core::StoreSlot<ApprovalStore>& approval_store_slot();

}  // namespace kelm::pipeline::approvals
