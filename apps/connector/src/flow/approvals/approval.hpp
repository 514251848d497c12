// One approval request as the approvals store hands it to the API, apps and
// go-live views, and its JSON value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::approvals {

struct Approval {
    std::int64_t id = 0;
    std::string node;
    std::string label;
    std::string pipeline;
    std::string source;
    std::string machine_id;
    std::string title;
    std::string summary;
    std::optional<double> amount;
    std::optional<std::int64_t> amount_micro;  // the same, exact
    std::optional<std::string> currency;
    std::string status;
    std::string role;
    std::vector<std::string> users;
    std::string created_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> escalate_at;
    std::optional<std::string> escalated_at;
    std::optional<std::string> decided_at;
    std::optional<std::string> decided_by;
    std::optional<std::string> decided_role;
    std::optional<std::string> comment;
    std::string resume;
    std::int64_t resume_attempts = 0;
    std::optional<std::string> resume_error;
    std::optional<std::string> resumed_at;
    std::optional<std::int64_t> parked_invocation;
    std::optional<std::int64_t> resume_invocation;
    double waiting_hours = 0.0;
    std::optional<nlohmann::json> value;
    bool operator==(const Approval&) const = default;
};

// Every field under its own name in byte order of the names; absent
// optionals null, except `value`, which is then left out; non-finite
// floats null.
nlohmann::json approval_to_json(const Approval& approval);

}  // namespace kelm::pipeline::approvals
