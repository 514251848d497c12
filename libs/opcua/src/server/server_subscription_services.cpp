/*
 * Creates, changes, switches and deletes the subscriptions of an activated session. Each handler
 * decodes its request, finds the session, applies the change to that session's subscription map
 * and encodes the answer by hand. Requested timings pass through one shared revision, and the
 * client is told the revised values. Requests that name several subscriptions answer each id
 * separately, in the order asked, so one unknown id does not fail the rest.
 */
#include "server/server_subscription_services.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "server/server_publishing.hpp"
#include "server/server_service_support.hpp"

namespace kelm::opcua::subscription_services {

namespace msg = server_msg;

namespace {

// Brings the requested values into the server's range and stores them in `s`; it leaves `enabled`
// and `next_publish` to the callers. A publishing interval that is NaN or infinite becomes the
// minimum.
void revise(const ServerLimits& limits, const msg::SubscriptionParameters& p, Subscription& s) {
    s.interval_ms = std::isfinite(p.publishing_interval)
                        ? std::max(p.publishing_interval, limits.min_publishing_interval_ms)
                        : limits.min_publishing_interval_ms;
    s.interval_ms = std::min(s.interval_ms, 3'600'000.0);
    // Zero becomes 1, so the lifetime derived from it below cannot be zero either.
    s.keep_alive_count = std::clamp<std::uint32_t>(p.keep_alive_count, 1, 10'000);
    // The lifetime is at least three keep-alive intervals.
    s.lifetime_count = std::max<std::uint32_t>(p.lifetime_count, s.keep_alive_count * 3);
    // The cap cannot undo the rule of three: the keep-alive count is at most 10,000, so the
    // lifetime needs at most 30,000. A request of keep-alive 10 and lifetime 5 gives 30. Raising
    // the keep-alive limit above 33,333 would break this.
    s.lifetime_count = std::min<std::uint32_t>(s.lifetime_count, 100'000);
    s.max_notifications = p.max_notifications;
}

}  // namespace

std::vector<std::uint8_t> create_subscription(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_create_subscription(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = context.sessions.find(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    if (session->subscriptions.size() >= context.config.limits.subscriptions_per_session) {
        return fault(request.header, msg::code::BadTooManySubscriptions);
    }
    // Shared by all sessions and connections, hence atomic. Ids start at 1, so 0 is not handed out
    // until the counter wraps.
    static std::atomic<std::uint32_t> next_id{1};
    Subscription s;
    s.id = next_id.fetch_add(1);
    revise(context.config.limits, request.parameters, s);
    s.enabled = request.parameters.publishing_enabled;
    // Uses the revised interval, so it must follow `revise`. The 64-bit cast is needed: the
    // longest interval, 3,600,000 ms, is 3,600,000,000 microseconds, more than a signed 32-bit
    // number holds.
    s.next_publish = Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(s.interval_ms * 1000));
    Encoder e;
    e.node_id(n0(msg::id::CreateSubscriptionResponse));
    encode(e, response_header(request.header));
    e.uint32(s.id);
    e.float64(s.interval_ms);
    e.uint32(s.lifetime_count);
    e.uint32(s.keep_alive_count);
    // The answer's fields are written before this move.
    session->subscriptions.emplace(s.id, std::move(s));
    return e.take();
}

std::vector<std::uint8_t> modify_subscription(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_modify_subscription(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = context.sessions.find(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto it = session->subscriptions.find(request.subscription_id);
    if (it == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    revise(context.config.limits, request.parameters, it->second);
    // Worked out from the old due time and the new interval, so `revise` has to run first. Whether
    // publishing is enabled stays as it was.
    it->second.next_publish = publishing::due_by(it->second.next_publish, it->second.interval_ms);
    Encoder e;
    e.node_id(n0(msg::id::ModifySubscriptionResponse));
    encode(e, response_header(request.header));
    e.float64(it->second.interval_ms);
    e.uint32(it->second.lifetime_count);
    e.uint32(it->second.keep_alive_count);
    return e.take();
}

std::vector<std::uint8_t> set_publishing_mode(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_set_publishing_mode(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = context.sessions.find(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    // An empty or oversized list fails the request as a whole, before any subscription is touched.
    if (request.ids.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.ids.size() > context.config.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    std::vector<StatusCode> results;
    for (auto id : request.ids) {
        auto it = session->subscriptions.find(id);
        if (it == session->subscriptions.end()) {
            results.push_back(msg::code::BadSubscriptionIdInvalid);
        } else {
            it->second.enabled = request.flag;
            results.push_back(status::Good);
        }
    }
    Encoder e;
    e.node_id(n0(msg::id::SetPublishingModeResponse));
    encode(e, response_header(request.header));
    e.array(results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    // A length of -1 encodes a null array: no diagnostics.
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> delete_subscriptions(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_delete_subscriptions(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = context.sessions.find(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    if (request.ids.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.ids.size() > context.config.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    // An id named twice gets `Good` first and `BadSubscriptionIdInvalid` the second time, as the
    // first pass erased it.
    std::vector<StatusCode> results;
    for (auto id : request.ids) {
        auto it = session->subscriptions.find(id);
        if (it == session->subscriptions.end()) {
            results.push_back(msg::code::BadSubscriptionIdInvalid);
        } else {
            // The session keeps a running total of monitored items over its subscriptions; it is
            // lowered while the entry still exists to be counted.
            session->monitored_items -= static_cast<std::uint32_t>(it->second.items.size());
            session->subscriptions.erase(it);
            results.push_back(status::Good);
        }
    }
    // With no subscription left, waiting Publish requests have nothing to wait for.
    if (session->subscriptions.empty()) {
        for (const auto& p : session->publishes) refuse_publish(context.outbox, p, msg::code::BadNoSubscription);
        // Cleared because they are answered now; left in the list they could be answered a second
        // time and would keep the session from timing out.
        session->publishes.clear();
    }
    Encoder e;
    e.node_id(n0(msg::id::DeleteSubscriptionsResponse));
    encode(e, response_header(request.header));
    e.array(results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    e.int32(-1);
    return e.take();
}

}  // namespace kelm::opcua::subscription_services
