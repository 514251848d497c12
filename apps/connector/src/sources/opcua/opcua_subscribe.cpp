// Subscribe mode of the OPC UA client adapter: creating the subscription and
// its monitored items, handing on what the notifications queued, noticing a
// lost subscription, and polled reads while the server refuses it.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <opcua/status.hpp>

#include "core/module_logger.hpp"
#include "sources/duration_text.hpp"
#include "sources/opcua/opcua_adapter.hpp"

namespace kelm::sources::opcua {

namespace ua = ::kelm::opcua;

namespace {

// The peer tests capture log lines under this exact name, so the two must change together.
constexpr const char* kSubscribeLogTarget = "kelm_loom::adapters::opcua";

// Statuses that say the session or its connection failed, not that the
// server refused what was asked.
bool is_connection_failure(ua::StatusCode status) {
    static constexpr ua::StatusCode kFailures[] = {
        ua::status::BadCommunicationError,  ua::status::BadTimeout,       ua::status::BadServerNotConnected,
        ua::status::BadSessionIdInvalid,    ua::status::BadSessionClosed, ua::status::BadSessionNotActivated,
        ua::status::BadSecureChannelClosed, ua::status::BadNotConnected,  ua::status::BadConnectionClosed,
    };
    // The low 16 bits of an OPC UA status carry extra information, not the code. Without the mask,
    // 0x800A0001 would not match BadTimeout (0x800A0000) and a dead connection would pass for a
    // refusal.
    const ua::StatusCode main{status.code & 0xFFFF0000u};
    return std::find(std::begin(kFailures), std::end(kFailures), main) != std::end(kFailures);
}

// Callers take a new deadline before each service call, so a slow batch does not eat into the time
// of the next one.
ua::Deadline call_deadline(const OpcuaEndpointState& state) {
    return opcua_deadline(state.request_timeout, std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

}  // namespace

// The watchdog's limit: three times the longest stretch a server with nothing to report stays
// quiet. At 1000 ms and a keep-alive count of 10 that is 1000 x 3 x 10 = 30 s. The result lies
// between 10 s and the longest span.
std::chrono::nanoseconds subscription_silence(double revised_ms, std::uint32_t keep_alive) {
    using std::chrono::nanoseconds;
    const double ms = revised_ms * 3.0 * static_cast<double>(std::max<std::uint32_t>(keep_alive, 1));
    // Written so that NaN, too, takes the floor.
    if (!(ms > 10'000.0)) return std::chrono::seconds(10);
    // The server's numbers are its own: converting one past the span's range
    // is undefined, and the watchdog only compares against the longest span.
    constexpr double longest_ms = static_cast<double>(nanoseconds::max().count()) / 1e6;
    // Must be `>=`: the largest count rounds up to 2^63 as a double, so a value equal to the bound
    // would already overflow. Infinity ends here too.
    if (ms >= longest_ms) return nanoseconds::max();
    return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double, std::milli>(ms));
}

// Decides what the caller does next: a failure closes the session, a refusal keeps it and falls
// back to polled reads.
SubscribeOutcome judge_subscribe_call(std::string_view operation, const ua::UaError& error, bool waited_out) {
    using Kind = SubscribeOutcome::Kind;
    // BadTimeout from a call that used up its deadline gets the short text. One that came back
    // earlier is still a failure, through the list above, but with the error's own text.
    if (waited_out && error.status == ua::status::BadTimeout) {
        return {Kind::failure, fmt::format("{} timed out", operation)};
    }
    if (is_connection_failure(error.status))
        return {Kind::failure, fmt::format("{} failed: {}", operation, error.text())};
    // Any status outside the failure list lands here, which gives texts like `CreateSubscription:
    // BadTooManySubscriptions`.
    return {Kind::refusal, fmt::format("{}: {}", operation, ua::status_name(error.status))};
}

// Needs an open session, a buffer, a read_size of at least 1 and read_items in the same order as
// the nodes. It is all or nothing: one refused item undoes the subscription, and
// subscription_state changes only on success.
SubscribeOutcome OpcuaAdapter::create_subscription(OpcuaEndpointState& state) {
    using Outcome = SubscribeOutcome::Kind;
    const OpcuaEndpoint& endpoint = *state.settings;
    SubscriptionBuffer& buffer = *state.subscription_buffer;
    // Must come before the request: notifications can arrive while this function is still running,
    // and a later reset would throw away the first values.
    reset_subscription_buffer(buffer, endpoint.nodes.size(), clock_());

    // Compares with the real steady clock and not clock_, because the deadlines are real points in
    // time while clock_ can be replaced by a test.
    auto judge = [](const char* operation, const ua::UaError& error, ua::Deadline deadline) {
        return judge_subscribe_call(operation, error, std::chrono::steady_clock::now() >= deadline);
    };

    const double interval =
        static_cast<double>(endpoint.publishing_interval_ms.value_or(endpoint.interval_ms.value_or(1000)));
    ua::CreateSubscriptionRequest request;
    request.requested_publishing_interval = interval;
    // OPC UA wants the lifetime to be at least three times the keep-alive count, so 30 goes with
    // the 10 below; change them as a pair.
    request.requested_lifetime_count = 30;
    request.requested_max_keep_alive_count = 10;
    // Zero means no limit in OPC UA.
    request.max_notifications_per_publish = 0;
    request.priority = 0;
    request.publishing_enabled = true;
    // Holds its own copies of the buffer and settings pointers and of the clock, not `state` or
    // `this`, since the session's thread calls it independently of any poll.
    auto handler = [buffer = state.subscription_buffer, settings = state.settings,
                    clock = clock_](const ua::NotificationMessage& message) {
        on_subscription_notification(*buffer, *settings, message, clock());
    };
    auto deadline = call_deadline(state);
    auto created = state.session->create_subscription(request, std::move(handler), deadline);
    if (!created) return judge("CreateSubscription", created.error(), deadline);
    const std::uint32_t id = created->subscription_id;

    std::vector<std::string> refused;
    std::optional<SubscribeOutcome> failed;
    const std::size_t nodes = endpoint.nodes.size();
    // With 120 nodes and a read_size of 50 the batches are 0-49, 50-99 and 100-119. Refused items
    // are gathered over all batches, whereas a failed call ends the loop.
    for (std::size_t start = 0; start < nodes && !failed; start += state.read_size) {
        const std::size_t end = std::min(start + state.read_size, nodes);
        ua::CreateMonitoredItemsRequest items;
        items.subscription_id = id;
        items.timestamps = ua::TimestampsToReturn::both;
        for (std::size_t i = start; i < end; ++i) {
            const OpcuaNode& node = endpoint.nodes[i];
            ua::MonitoredItemCreateRequest item;
            item.item = state.read_items[i];
            item.mode = ua::MonitoringMode::reporting;
            // Handles run from 1 through all batches, so node 50 gets 51. A notification
            // identifies its item by this handle alone, so whatever maps it back must use the same
            // offset.
            item.parameters.client_handle = static_cast<std::uint32_t>(i + 1);
            item.parameters.sampling_interval =
                node.sampling_interval_ms ? static_cast<double>(*node.sampling_interval_ms) : -1.0;
            // Without a deadband no filter is sent. With one, a change of status or value is
            // reported, but not a new timestamp alone.
            if (node.deadband) {
                item.parameters.filter =
                    ua::DataChangeFilter{ua::DataChangeTrigger::status_value,
                                         node.deadband->type == OpcuaDeadbandKind::percent ? ua::DeadbandType::percent
                                                                                           : ua::DeadbandType::absolute,
                                         node.deadband->value};
            }
            // With a queue of 1 only the newest sample survives until the next publish; a queue of
            // 3 can deliver three samples in one.
            item.parameters.queue_size = node.queue_size.value_or(1);
            item.parameters.discard_oldest = true;
            items.items.push_back(std::move(item));
        }
        deadline = call_deadline(state);
        auto answer = state.session->create_monitored_items(std::move(items), deadline);
        if (!answer) {
            failed = judge("CreateMonitoredItems", answer.error(), deadline);
            break;
        }
        for (std::size_t i = start; i < end; ++i) {
            // Results count from the start of the batch: node 50 in a batch starting at 50 is
            // result 0.
            const auto status = answer->results[i - start].status;
            if (status.is_bad())
                refused.push_back(fmt::format("{}={}", endpoint.nodes[i].alias, ua::status_name(status)));
        }
    }
    // The half-built subscription is deleted so that it stops taking up one of the server's slots.
    // The answer to the delete is ignored because the outcome is already settled, and a failure
    // outranks refused items.
    if (failed || !refused.empty()) {
        (void)state.session->delete_subscription(id, call_deadline(state));
        if (failed) return *failed;
        const std::vector<std::string> first(refused.begin(),
                                             refused.begin() + std::min<std::size_t>(refused.size(), 3));
        return SubscribeOutcome{Outcome::refusal, fmt::format("{}/{} monitored item(s) refused: {}", refused.size(),
                                                              nodes, fmt::join(first, ", "))};
    }

    // The server may revise what was asked for, so the silence limit uses its numbers and falls
    // back to the requested ones only when no info is found.
    const auto info = state.session->subscription_info(id);
    const double revised_interval = info ? info->revised_publishing_interval : interval;
    const std::uint32_t keep_alive = info ? info->revised_max_keep_alive_count : 10;
    const auto silence = subscription_silence(revised_interval, keep_alive);
    const auto& health = state.session->health();
    health->expected_items = nodes;
    // A flag left over from earlier would make the next check in poll_subscription report a loss
    // at once.
    health->items_not_restored = false;
    state.subscription_state = SubscriptionSubscribed{silence};
    state.last_error.reset();
    core::module_logger(kSubscribeLogTarget)->info("OPC-UA subscribed to {} ({} nodes)", endpoint.id, nodes);
    return SubscribeOutcome{Outcome::success, {}};
}

// One step of subscribe mode: wait out a refusal with polled reads, make sure of a session,
// subscribe if needed, look for a loss, then drain the buffer. The order matters, since each step
// relies on the one before.
Records OpcuaAdapter::poll_subscription(OpcuaEndpointState& state) {
    using Outcome = SubscribeOutcome::Kind;
    const OpcuaEndpoint& endpoint = *state.settings;
    auto polled = [&] {
        Records out;
        if (auto record = read_endpoint(state)) out.push_back(std::move(*record));
        return out;
    };
    auto throttled = [&](const std::string& text) {
        Records out;
        if (auto record = throttled_offline_record(state, text)) out.push_back(std::move(*record));
        return out;
    };

    // Until retry_at the server is not asked again. Once it has passed, the refused state falls
    // through and is treated like a wanted subscription.
    if (const auto* refused = std::get_if<SubscriptionRefused>(&state.subscription_state);
        refused && clock_() < refused->retry_at) {
        return polled();
    }
    // Has to run before the state is examined: when a dead session is replaced, the old
    // subscription is gone with it and a new one must be created.
    if (auto session = ensure_session(state); !session) return throttled(session.error().chain());
    if (!std::holds_alternative<SubscriptionSubscribed>(state.subscription_state)) {
        const SubscribeOutcome created = create_subscription(state);
        // Closing the session puts the state back to wanted, so a later poll starts again from the
        // connection.
        if (created.kind == Outcome::failure) {
            close_session(state);
            return throttled(fmt::format("OPC-UA subscribe failed for {}: {}", endpoint.id, created.text));
        }
        if (created.kind == Outcome::refusal) {
            const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(state.interval);
            core::module_logger(kSubscribeLogTarget)
                ->warn("OPC-UA endpoint {} refused the subscription ({}); polling every {} instead", endpoint.id,
                       created.text, duration_text(every));
            state.subscription_state = SubscriptionRefused{
                fmt::format("subscription refused ({}); polling every {}ms", created.text,
                            endpoint.interval_ms.value_or(1000)),
                clock_() + state.subscribe_retry_delay};
            // The poll that met the refusal still delivers a polled read, so no interval goes
            // without data.
            return polled();
        }
    }

    // Looked up afresh because create_subscription may just have replaced the state.
    const auto* subscribed = std::get_if<SubscriptionSubscribed>(&state.subscription_state);
    if (subscribed == nullptr || !state.subscription_buffer || !state.session) return {};
    std::optional<std::string> lost;
    // Reads and clears the flag in one atomic step, so a flag raised by the session's thread in
    // between is not lost and one loss is reported once.
    if (state.session->health()->items_not_restored.exchange(false)) {
        lost = "subscription not restored after reconnect";
    } else {
        lost = subscription_watchdog(*state.subscription_buffer, subscribed->silence_timeout, clock_);
    }
    // The whole session is dropped, not just the subscription, and the next attempt rebuilds both.
    // This record bypasses the throttle used for connection errors.
    if (lost) {
        close_session(state);
        Records out;
        out.push_back(
            opcua_offline_record(state, fmt::format("OPC-UA subscription for {} lost: {}", endpoint.id, *lost)));
        return out;
    }
    DrainedRecords drained = drain_subscription_records(*state.subscription_buffer);
    // Can be false while the client reconnects on its own; the subscription is still kept as long
    // as the watchdog is quiet.
    state.connected = state.session->health()->connected;
    state.last_read =
        drained.last_change ? std::optional(core::format_rfc3339_offset(*drained.last_change)) : std::nullopt;
    // Assigned and not added, so the drained count has to be a running total and not that of this
    // poll alone.
    state.data_points = drained.data_points;
    state.last_error = drained.last_error;
    // The move is needed: returning a member of a local object would otherwise copy all the
    // records.
    return std::move(drained.records);
}

}  // namespace kelm::sources::opcua
