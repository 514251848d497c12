// Reading one `approvals` row: the fixed column list every read selects and
// the reader that opens the two sealed JSON columns when asked to.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/statement.hpp"
#include "flow/approvals/approval_store.hpp"
#include "secrets/master_key.hpp"

namespace kelm::pipeline::approvals {

// 30 columns, `currency` last, as `approval_from_row` reads them.
inline constexpr std::string_view kApprovalColumns =
    "id, node_id, label, pipeline, source, machine_id, frame_ts, value_json, origin_json, title, summary, "
    "amount_micro, role, users_json, status, created_ms, expires_ms, escalate_ms, escalated_ms, decided_ms, "
    "decided_by, decided_role, comment, resume, resume_attempts, resume_error, resumed_ms, parked_invocation, "
    "resume_invocation, currency";

// A sealed column that does not open, or does not parse, is absent; the
// first is logged as "approvals column {label}: {error}".
std::optional<nlohmann::json> read_sealed_json_column(const db::Statement& row, int column, std::string_view label,
                                                      const secrets::MasterKey* key);

// A column of the wrong type fails the read with the database's text.
Result<ApprovalRow> approval_from_row(const db::Statement& row, const secrets::MasterKey* key, bool with_payload,
                                      std::int64_t now_ms);

}  // namespace kelm::pipeline::approvals
