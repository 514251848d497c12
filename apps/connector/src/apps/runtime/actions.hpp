// The action runner: one action of a published app run for one caller,
// after the route has checked the caller's role and the input. The types
// served here write records and lookup entries and call flows; the case
// and approval types are reached through `RuntimeEnv::more_actions`. A
// `sequence` is run by `run_sequence`, one step at a time through here.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/records/app_error.hpp"
#include "apps/runtime/runtime_env.hpp"
#include "iam/identity.hpp"

namespace kelm::apps::runtime {

using records::AppError;
using ActionOutcome = std::expected<ActionReply, AppError>;

// 200 {id, message, ok: true, record, result: "done"}, absent values null.
ActionReply app_action_reply(std::optional<nlohmann::json> record, std::optional<std::string> id,
                             std::optional<std::string> message);

// `input` is an object (the route guarantees it).
boost::asio::awaitable<ActionOutcome> run_action(RuntimeEnv env, nlohmann::json app, nlohmann::json action,
                                                 std::string name, nlohmann::json input, iam::Identity caller,
                                                 AuditSet audit);

// Each step role-checked and run in order while the replies are 200; the
// first error ends it and nothing before it is undone. The sequence's own
// `success` then replaces the last reply's `message`.
boost::asio::awaitable<ActionOutcome> run_sequence(RuntimeEnv env, nlohmann::json app, nlohmann::json sequence,
                                                   nlohmann::json input, iam::Identity caller, AuditSet audit);

}  // namespace kelm::apps::runtime
