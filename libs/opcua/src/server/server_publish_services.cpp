/*
 * Takes in Publish requests and repeats notifications already sent. A valid Publish is not
 * answered here: its acknowledgements are applied to the subscriptions' kept messages, and the
 * request then joins the session's queue, from which the publishing tick takes the oldest first. A
 * Republish is answered at once from those same kept messages, so what one call acknowledges the
 * other can no longer fetch.
 */
#include "server/server_publish_services.hpp"

#include "server/server_service_support.hpp"

namespace kelm::opcua::publish_services {

namespace msg = server_msg;

std::optional<std::vector<std::uint8_t>> publish(ServiceContext& context, std::uint32_t request_id, Decoder& d) {
    const auto request = msg::decode_publish(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = context.sessions.find(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    PendingPublish pending;
    pending.request_id = request_id;
    pending.request_handle = request.header.request_handle;
    pending.expires = request.header.timeout_hint == 0
                          ? Clock::time_point::max()
                          : Clock::now() + std::chrono::milliseconds(request.header.timeout_hint);
    // Acknowledged messages are let go now, but the results travel in the answer sent later, one
    // per acknowledgement in request order. A sequence number listed twice gets Good, then
    // BadSequenceNumberUnknown.
    for (const auto& ack : request.acknowledgements) {
        auto it = session->subscriptions.find(ack.subscription_id);
        if (it == session->subscriptions.end()) {
            pending.ack_results.push_back(msg::code::BadSubscriptionIdInvalid);
        } else if (it->second.sent.erase(ack.sequence_number) == 0) {
            pending.ack_results.push_back(StatusCode{0x807A0000});  // BadSequenceNumberUnknown
        } else {
            pending.ack_results.push_back(status::Good);
        }
    }
    if (session->subscriptions.empty()) return fault(request.header, msg::code::BadNoSubscription);
    // At the limit the oldest waiting request is refused to make room, so the newcomer is still
    // queued.
    if (session->publishes.size() >= context.config.limits.publish_requests_per_session) {
        const PendingPublish oldest = session->publishes.front();
        session->publishes.pop_front();
        refuse_publish(context.outbox, oldest, msg::code::BadTooManyPublishRequests);
    }
    session->publishes.push_back(std::move(pending));
    return std::nullopt;
}

std::vector<std::uint8_t> republish(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_republish(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = context.sessions.find(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    auto it = sub->second.sent.find(request.sequence_number);
    if (it == sub->second.sent.end()) return fault(request.header, msg::code::BadMessageNotAvailable);
    Encoder e;
    e.node_id(n0(msg::id::RepublishResponse));
    encode(e, response_header(request.header));
    // The stored bytes go out as they are, so the repeat carries its first sequence number and
    // publish time.
    e.raw(it->second.message);
    return e.take();
}

}  // namespace kelm::opcua::publish_services
