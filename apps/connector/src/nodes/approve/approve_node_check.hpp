// The approve node's settings check, shared by the flow validator and the
// node builder: who may decide, which records are parked under which key,
// how long they wait, and what the approvals inbox shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "dsl/dsl_program.hpp"
#include "iam/role.hpp"
#include "nodes/approve/approve_node_spec.hpp"
#include "flow/template/template.hpp"

namespace kelm::pipeline::nodes::approve {

// Users' names longer than this are refused, in characters.
inline constexpr std::size_t kMaxApproveUserChars = 120;

struct PreparedApproveSettings {
    iam::Role role = iam::Role::Editor;  // operator, editor or admin
    std::vector<std::string> users;      // trimmed, blanks dropped, order and repeats kept
    std::optional<Template> key;         // at least one placeholder
    std::optional<dsl::DslProgram> condition;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> escalate_after_ms;  // shorter than the timeout when both are set
    std::optional<std::string> amount_path;          // trimmed
    std::optional<std::string> currency_path;        // trimmed
    std::optional<std::string> currency;             // three upper-case letters
    std::optional<Template> title;
    std::optional<Template> summary;
};

// Checks `role`, `users`, `key`, `when`, `timeout`, `escalate_after` (and
// that it is the shorter), `amount`, `currency_path`, `currency`, `title`
// and `summary` in that order; the first failure is the error.
Result<PreparedApproveSettings> check_approve_node(const ApproveNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::approve
