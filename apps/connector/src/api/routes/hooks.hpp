// Signed webhook calls from business systems: POST /api/hooks/{name}. The
// caller's address and the announced body size are judged with the header
// only; the body is read within the hook's limit and 15 seconds, its
// signature checked, and the record handed to the flow under the source
// `webhook` with the hook's name as machine id.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "core/instant.hpp"
#include "core/ip_block.hpp"
#include "http/http_message.hpp"
#include "engine/executor/ack_wait.hpp"
#include "engine/executor/webhook_table.hpp"
#include "flow/store/trace_store.hpp"

namespace kelm::api::routes {

class RouteMount;

// The body of a hook call must be complete this long after its header.
inline constexpr std::chrono::seconds kHookBodyDeadline{15};
// A hook without `max_body_bytes` takes bodies up to this size.
inline constexpr std::uint64_t kDefaultHookBodyLimit = 1'048'576;
// An "on_done" hook without `wait_ms` waits this long for the verdict.
inline constexpr std::chrono::milliseconds kDefaultHookWait{20000};

// What the checks before the body found, kept on the request for the rest
// of the call.
struct HookAdmission {
    std::shared_ptr<pipeline::PipelineExecutor> engine;
    std::shared_ptr<const pipeline::executor::InstalledWebhook> hook;
    std::uint64_t limit = kDefaultHookBodyLimit;
};

// Whether the call's address passes the hook's `allow_ips`. With
// `client_ip_header`, the address is the last item of that header, and the
// header counts only from a peer in `trusted_proxies`; any other caller is
// refused, as is a missing or unreadable header or peer.
bool hook_caller_allowed(const sources::webhook::WebhookRoute& hook, const http::Request& request,
                         const core::IpBlockList& trusted_proxies);

// A `content-length` of tab and visible ASCII that reads as an unsigned
// decimal number ('+' allowed) that fits 64 bits; none otherwise.
std::optional<std::uint64_t> declared_body_length(const http::Request& request);

// A time as the hook's refusal texts write it: RFC 3339, "+00:00".
std::string hook_time(const core::Instant& at);

// The background watch of a call answered before its record settled (an
// "on_receipt" call's 200, an "on_done" call's 202 "pending"): a record the
// flow did not settle done or failed is parked as a dead letter of node
// "(receipt)". Without a store nothing is written; the warning is logged all
// the same.
boost::asio::awaitable<void> run_receipt_watch(std::string name, nlohmann::json record,
                                               pipeline::executor::AckWait verdict,
                                               std::shared_ptr<pipeline::store::TraceStore> letters,
                                               std::uint16_t answered = 200);

void mount_hooks_routes(RouteMount& mount);

}  // namespace kelm::api::routes
