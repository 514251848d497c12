// `approvals.db` and the operations on its `approvals` table: approve nodes
// park records here, people decide them through the API, and the approvals
// worker times them out, escalates them and hands decided records back to
// their node, which claims each hand-over once. One connection behind one
// lock for the whole process; every call is blocking SQLite work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "db/connection.hpp"
#include "flow/approvals/approval.hpp"
#include "iam/role.hpp"
#include "secrets/master_key.hpp"

namespace kelm::pipeline::approvals {

// Records whose JSON text is longer are refused.
inline constexpr std::size_t kMaxParkedBytes = 1'048'576;
// Decision comments, in characters after trimming.
inline constexpr std::size_t kMaxCommentChars = 2000;
inline constexpr std::int64_t kMaxPage = 1000;

// Both tables, each created only when missing, the approvals text first.
extern const std::string_view kApprovalsSchema;

struct ParkRequest {
    std::string node_id;
    std::string label;
    std::string pipeline;
    std::string source;
    std::string machine_id;
    core::Instant frame_ts;
    nlohmann::json value;
    std::optional<nlohmann::json> origin;
    std::string title;
    std::string summary;
    std::optional<std::int64_t> amount_micro;
    std::optional<std::string> currency;
    std::optional<std::string> dedupe_key;
    iam::Role role = iam::Role::Editor;
    std::vector<std::string> users;
    std::optional<std::int64_t> timeout_ms;
    std::optional<std::int64_t> escalate_after_ms;
    std::int64_t parked_invocation = 0;
};

struct Parked {
    std::int64_t id = 0;
    bool already_waiting = false;  // an open approval of the node has the key
};

// One row as read back: the shared form plus what the worker rebuilds the
// record from. `value` and `origin` are filled only when asked for.
struct ApprovalRow : Approval {
    std::string frame_ts;
    std::optional<nlohmann::json> origin;
    std::int64_t created_ms = 0;
    std::optional<std::int64_t> expires_ms;
    std::optional<std::int64_t> decided_ms;
};

struct ApprovalError {
    enum class Kind : std::uint8_t { NotFound, Conflict, Invalid, Database };
    Kind kind = Kind::Database;
    std::string message;
    // "no such approval", or the message.
    std::string text() const;
};

template <class T>
using ApprovalResult = std::expected<T, ApprovalError>;

struct ApprovalFilter {
    std::vector<std::string> statuses;
    std::optional<std::string> node_id;
    std::optional<std::string> resume;
    std::optional<std::string> text;
    // " WHERE ..." (empty without a clause) and its text parameters.
    std::pair<std::string, std::vector<std::string>> to_sql() const;
};

struct ApprovalPage {
    std::vector<ApprovalRow> rows;
    std::int64_t total = 0;
    nlohmann::json counts;
};

enum class ApprovalDecision : std::uint8_t { Approved, Rejected, TimedOut };
std::string_view decision_word(ApprovalDecision decision);

// The resume error of an approval whose row could not be read after its
// claim: it is queued again and offered again.
inline constexpr std::string_view kClaimUnreadableText =
    "the approval could not be read when its record came back; it is offered again";

struct ResumeClaim {
    enum class Kind : std::uint8_t { Claimed, BeingResumed, NotClaimed };
    Kind kind = Kind::NotClaimed;
    std::optional<ApprovalRow> row;  // when claimed, with its payload
};

enum class ResumeOutcome : std::uint8_t { Done, Failed, Retry };

struct SweepResult {
    std::vector<ApprovalRow> timed_out;
    std::vector<ApprovalRow> escalate;
};

class ApprovalStore {
public:
    using Clock = std::function<std::int64_t()>;  // Unix milliseconds

    // `approvals.db` in the data directory, WAL, the `currency` column added
    // when missing, running resumes marked interrupted.
    static Result<std::shared_ptr<ApprovalStore>> open_file(const std::filesystem::path& data_dir,
                                                            secrets::MasterKeyRef key);
    // The same schema in memory, never sealed.
    static std::shared_ptr<ApprovalStore> open_memory();
    // Opens the file and installs it for the whole process, replacing a
    // store handed out earlier; a failure is logged and leaves the slot.
    static void open(const std::filesystem::path& data_dir, secrets::MasterKeyRef key);
    // The process-wide store; the in-memory one when none was opened.
    static std::shared_ptr<ApprovalStore> shared();

    ApprovalStore(std::shared_ptr<db::Connection> connection, secrets::MasterKeyRef key);

    // Tests move time; the worker and sweep read it through here.
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    std::int64_t now_ms() const { return clock_(); }
    const std::shared_ptr<db::Connection>& connection() const { return connection_; }

    ApprovalResult<Parked> park(const ParkRequest& request);
    ApprovalResult<ApprovalRow> get(std::int64_t id, bool with_payload);
    // `whole_window`: the first 1000 rows of the filter, for callers that
    // filter further and page themselves.
    ApprovalResult<ApprovalPage> list(const ApprovalFilter& filter, std::int64_t limit, std::int64_t offset,
                                      bool whole_window);
    nlohmann::json counts();
    ApprovalResult<ApprovalRow> decide(std::int64_t id, ApprovalDecision decision, std::string_view decided_by,
                                       std::string_view decided_role, std::optional<std::string_view> comment);
    ApprovalResult<ApprovalRow> requeue(std::int64_t id);

    // Queued to running, once, for a decided approval of `node_id`.
    ResumeClaim claim_resume(std::int64_t id, std::string_view node_id, std::int64_t invocation);
    // Only while running; with `invocation`, only for the hand-over that
    // claimed it, so a copy that was swallowed cannot end the real one.
    void record_resume_outcome(std::int64_t id, ResumeOutcome outcome, std::string_view message,
                               std::uint32_t max_attempts, std::optional<std::int64_t> invocation = std::nullopt);
    // Counts one hand-over and returns the row with its payload; none when
    // the approval is not queued (any more) or its attempts are used up.
    std::optional<ApprovalRow> take_resume_attempt(std::int64_t id, std::uint32_t max_attempts);
    void set_resume_error(std::int64_t id, std::string_view message);
    std::vector<std::int64_t> query_ids(std::string_view sql, std::optional<std::int64_t> param);
    std::vector<std::int64_t> queued_ids();
    SweepResult sweep(std::int64_t now_ms);
    // Claims the escalation of an approval still pending and not escalated
    // yet; whether this call claimed it.
    bool mark_escalated(std::int64_t id);

private:
    ApprovalResult<ApprovalRow> read_row(std::int64_t id, bool with_payload);

    std::shared_ptr<db::Connection> connection_;
    secrets::MasterKeyRef key_;
    Clock clock_;
};

// Hours between parking and the decision (or now), one decimal.
double waiting_hours(std::int64_t created_ms, std::optional<std::int64_t> decided_ms, std::int64_t now_ms);

// "{n} d", "{n} h", "{n} s" or "{n} min" for a time-out of `ms`.
std::string timeout_text(std::int64_t ms);

// Whole-second RFC 3339 UTC text with "Z"; empty when out of range.
std::string approval_time_text(std::int64_t ms);

// The record the worker puts back into the flow: the parked value with
// `_approval` (the decision) and `_approval_resume` ({"id": N}) added when
// it is an object.
nlohmann::json resumed_record(const ApprovalRow& row);

// The decision a resumed record carries: id, decision, by, role, at, comment.
nlohmann::json approval_decision(const ApprovalRow& row);

}  // namespace kelm::pipeline::approvals
