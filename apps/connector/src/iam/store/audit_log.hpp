// The append-only audit log in audit.db: who did what, when, to what and
// with which outcome. Triggers in the file itself refuse every UPDATE and
// every DELETE inside the retention window; details are masked before they
// are written or handed to the SIEM export.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "db/connection.hpp"

namespace kelm::iam {

// The schema batch of audit.db with its triggers, write-ahead logging last.
extern const std::string_view kAuditSchema;

inline constexpr std::string_view kAuditAppendOnly = "audit log is append-only";
inline constexpr std::string_view kAuditKeptInWindow = "audit log rows are kept until the retention window ends";

struct AuditEvent {
    std::string actor;
    std::string actor_kind;
    std::optional<std::string> role;
    std::string action;
    std::optional<std::string> target;
    std::string result;
    std::optional<std::uint16_t> status;
    std::optional<std::string> request_id;
    std::optional<std::string> method;
    std::optional<std::string> path;
    std::optional<std::string> ip;
    std::optional<nlohmann::json> detail;  // an object
};

// The filters of one listing; absent filters match everything.
struct AuditFilter {
    std::optional<std::string> actor;
    std::optional<std::string> action;  // the action or any action under it as a dotted prefix
    std::optional<std::string> target;  // contained, literally
    std::optional<std::string> result;
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> until;
    std::optional<std::int64_t> before;  // row id, for paging
    std::uint64_t limit = 100;
};

inline constexpr std::uint64_t kAuditQueryMaxLimit = 100000;

// One bound value of the listing statement.
using AuditBind = std::variant<std::string, std::int64_t>;

// Appends the value, then the clause with every "?" numbered after it.
void push_clause(std::string& sql, std::vector<AuditBind>& values, std::string_view clause, AuditBind value);
// The listing statement and its values.
std::pair<std::string, std::vector<AuditBind>> build_audit_query(const AuditFilter& filter);

// What the SIEM export's audit stream receives for an event whose detail is
// already masked.
struct AuditSiemOffer {
    int severity = 3;  // 4 denied, 6 ok, 3 otherwise
    std::string message;
    nlohmann::json data;
};
AuditSiemOffer audit_siem_offer(const AuditEvent& masked);

class AuditLog {
public:
    explicit AuditLog(std::shared_ptr<db::Connection> db) : db_(std::move(db)) {}

    // Set once at start-up when a SIEM sink takes the audit stream; must not
    // block.
    void set_siem_sink(std::function<void(AuditSiemOffer)> sink) { siem_ = std::move(sink); }

    // Masks the detail, offers the event to the SIEM and appends the row.
    // Blocking (callers run it where SQLite work may block); a failure is
    // logged as "audit log write failed: ..." and never reaches the caller.
    void record(AuditEvent event);

    // Newest first, at most 100000 rows, each the JSON form of its row.
    Result<std::vector<nlohmann::json>> query(const AuditFilter& filter);

    // Raises the retention boundary to now - days and deletes the rows below
    // it; returns the count removed.
    Result<std::int64_t> purge(std::uint32_t retention_days, std::int64_t now);

    db::Connection& db() { return *db_; }

private:
    Result<void> insert(const AuditEvent& event);

    std::shared_ptr<db::Connection> db_;
    std::function<void(AuditSiemOffer)> siem_;
};

// Masks a detail object as every outbound value is masked: registered secret
// values, then the privacy rules. None when the result is not an object.
std::optional<nlohmann::json> mask_audit_detail(nlohmann::json detail);

}  // namespace kelm::iam
