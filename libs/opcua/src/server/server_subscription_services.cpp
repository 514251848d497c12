// The subscription and monitored-item services of a connection, Publish
// and Republish, and the tick that samples items and answers due Publishes.
#include <algorithm>
#include <cmath>

#include "opcua/status.hpp"
#include "server/server_connection.hpp"
#include "server/server_service_support.hpp"

namespace kelm::opcua {

namespace msg = server_msg;

namespace {

// Sent notification messages kept for Republish until acknowledged.
constexpr std::size_t kRetransmitKept = 10;

// A data change is a change of value or status; timestamps alone are not.
bool same_value(const DataValue& a, const DataValue& b) {
    return a.value == b.value && a.status.value_or(StatusCode{}) == b.status.value_or(StatusCode{});
}

}  // namespace

// ---- subscriptions

namespace {

void revise(const ServerLimits& limits, const msg::SubscriptionParameters& p, Subscription& s) {
    s.interval_ms = std::isfinite(p.publishing_interval)
                        ? std::max(p.publishing_interval, limits.min_publishing_interval_ms)
                        : limits.min_publishing_interval_ms;
    s.interval_ms = std::min(s.interval_ms, 3'600'000.0);
    s.keep_alive_count = std::clamp<std::uint32_t>(p.keep_alive_count, 1, 10'000);
    // The lifetime is at least three keep-alive intervals.
    s.lifetime_count = std::max<std::uint32_t>(p.lifetime_count, s.keep_alive_count * 3);
    s.lifetime_count = std::min<std::uint32_t>(s.lifetime_count, 100'000);
    s.max_notifications = p.max_notifications;
}

}  // namespace

std::vector<std::uint8_t> Connection::create_subscription(Decoder& d) {
    const auto request = msg::decode_create_subscription(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    if (session->subscriptions.size() >= config_.limits.subscriptions_per_session) {
        return fault(request.header, msg::code::BadTooManySubscriptions);
    }
    static std::atomic<std::uint32_t> next_id{1};
    Subscription s;
    s.id = next_id.fetch_add(1);
    revise(config_.limits, request.parameters, s);
    s.enabled = request.parameters.publishing_enabled;
    s.next_publish = Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(s.interval_ms * 1000));
    Encoder e;
    e.node_id(n0(msg::id::CreateSubscriptionResponse));
    encode(e, response_header(request.header));
    e.uint32(s.id);
    e.float64(s.interval_ms);
    e.uint32(s.lifetime_count);
    e.uint32(s.keep_alive_count);
    session->subscriptions.emplace(s.id, std::move(s));
    return e.take();
}

std::vector<std::uint8_t> Connection::modify_subscription(Decoder& d) {
    const auto request = msg::decode_modify_subscription(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto it = session->subscriptions.find(request.subscription_id);
    if (it == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    revise(config_.limits, request.parameters, it->second);
    Encoder e;
    e.node_id(n0(msg::id::ModifySubscriptionResponse));
    encode(e, response_header(request.header));
    e.float64(it->second.interval_ms);
    e.uint32(it->second.lifetime_count);
    e.uint32(it->second.keep_alive_count);
    return e.take();
}

std::vector<std::uint8_t> Connection::set_publishing_mode(Decoder& d) {
    const auto request = msg::decode_set_publishing_mode(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    if (request.ids.empty()) return fault(request.header, status::BadNothingToDo);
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
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> Connection::delete_subscriptions(Decoder& d) {
    const auto request = msg::decode_delete_subscriptions(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    if (request.ids.empty()) return fault(request.header, status::BadNothingToDo);
    std::vector<StatusCode> results;
    for (auto id : request.ids) {
        auto it = session->subscriptions.find(id);
        if (it == session->subscriptions.end()) {
            results.push_back(msg::code::BadSubscriptionIdInvalid);
        } else {
            session->monitored_items -= static_cast<std::uint32_t>(it->second.items.size());
            session->subscriptions.erase(it);
            results.push_back(status::Good);
        }
    }
    // With no subscription left, waiting Publish requests have nothing to wait for.
    if (session->subscriptions.empty()) {
        for (const auto& p : session->publishes) {
            RequestHeader h;
            h.request_handle = p.request_handle;
            outbox_.push_back(Outgoing{p.request_id, fault(h, msg::code::BadNoSubscription)});
        }
        session->publishes.clear();
    }
    Encoder e;
    e.node_id(n0(msg::id::DeleteSubscriptionsResponse));
    encode(e, response_header(request.header));
    e.array(results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    e.int32(-1);
    return e.take();
}

namespace {

void apply_parameters(const ServerLimits& limits, const msg::MonitoringParameters& p, MonitoredItem& item) {
    item.client_handle = p.client_handle;
    item.sampling_ms = std::isfinite(p.sampling_interval)
                           ? std::max(p.sampling_interval, limits.min_sampling_interval_ms)
                           : limits.min_sampling_interval_ms;
    item.sampling_ms = std::min(item.sampling_ms, 3'600'000.0);
    item.queue_size = std::clamp<std::uint32_t>(p.queue_size, 1, 100);
    item.discard_oldest = p.discard_oldest;
}

}  // namespace

std::vector<std::uint8_t> Connection::create_monitored_items(Decoder& d) {
    const auto request = msg::decode_create_monitored_items(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    if (request.items.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.items.size() > config_.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    if (request.timestamps < 0 || request.timestamps > 3) {
        return fault(request.header, status::BadTimestampsToReturnInvalid);
    }
    static std::atomic<std::uint32_t> next_id{1};
    Encoder e;
    e.node_id(n0(msg::id::CreateMonitoredItemsResponse));
    encode(e, response_header(request.header));
    e.int32(static_cast<std::int32_t>(request.items.size()));
    for (const auto& c : request.items) {
        StatusCode result;
        MonitoredItem item;
        if (session->monitored_items >= config_.limits.monitored_items_per_session) {
            result = msg::code::BadTooManyMonitoredItems;
        } else if (c.mode < 0 || c.mode > 2) {
            result = msg::code::BadMonitoringModeInvalid;
        } else {
            const DataValue probe = read_item(c.item, TimestampsToReturn::neither);
            if (probe.status &&
                (*probe.status == status::BadNodeIdUnknown || *probe.status == status::BadAttributeIdInvalid ||
                 *probe.status == msg::code::BadIndexRangeInvalid ||
                 *probe.status == msg::code::BadDataEncodingInvalid)) {
                result = *probe.status;
            }
        }
        if (!result.is_bad()) {
            item.id = next_id.fetch_add(1);
            item.item = c.item;
            item.mode = c.mode;
            item.timestamps = static_cast<TimestampsToReturn>(request.timestamps);
            apply_parameters(config_.limits, c.parameters, item);
            item.next_sample = Clock::now();
            ++session->monitored_items;
        }
        e.status_code(result);
        e.uint32(item.id);
        e.float64(result.is_bad() ? 0 : item.sampling_ms);
        e.uint32(result.is_bad() ? 0 : item.queue_size);
        e.extension_object(ExtensionObject{});
        if (!result.is_bad()) sub->second.items.emplace(item.id, std::move(item));
    }
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> Connection::modify_monitored_items(Decoder& d) {
    const auto request = msg::decode_modify_monitored_items(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    if (request.items.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.timestamps < 0 || request.timestamps > 3) {
        return fault(request.header, status::BadTimestampsToReturnInvalid);
    }
    Encoder e;
    e.node_id(n0(msg::id::ModifyMonitoredItemsResponse));
    encode(e, response_header(request.header));
    e.int32(static_cast<std::int32_t>(request.items.size()));
    for (const auto& m : request.items) {
        auto it = sub->second.items.find(m.id);
        if (it == sub->second.items.end()) {
            e.status_code(msg::code::BadMonitoredItemIdInvalid);
            e.float64(0);
            e.uint32(0);
        } else {
            apply_parameters(config_.limits, m.parameters, it->second);
            it->second.timestamps = static_cast<TimestampsToReturn>(request.timestamps);
            e.status_code(status::Good);
            e.float64(it->second.sampling_ms);
            e.uint32(it->second.queue_size);
        }
        e.extension_object(ExtensionObject{});
    }
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> Connection::set_monitoring_mode(Decoder& d) {
    const auto request = msg::decode_set_monitoring_mode(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    if (request.ids.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.mode < 0 || request.mode > 2) return fault(request.header, msg::code::BadMonitoringModeInvalid);
    std::vector<StatusCode> results;
    for (auto id : request.ids) {
        auto it = sub->second.items.find(id);
        if (it == sub->second.items.end()) {
            results.push_back(msg::code::BadMonitoredItemIdInvalid);
        } else {
            it->second.mode = request.mode;
            results.push_back(status::Good);
        }
    }
    Encoder e;
    e.node_id(n0(msg::id::SetMonitoringModeResponse));
    encode(e, response_header(request.header));
    e.array(results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> Connection::delete_monitored_items(Decoder& d) {
    const auto request = msg::decode_delete_monitored_items(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    if (request.ids.empty()) return fault(request.header, status::BadNothingToDo);
    std::vector<StatusCode> results;
    for (auto id : request.ids) {
        if (sub->second.items.erase(id) > 0) {
            --session->monitored_items;
            results.push_back(status::Good);
        } else {
            results.push_back(msg::code::BadMonitoredItemIdInvalid);
        }
    }
    Encoder e;
    e.node_id(n0(msg::id::DeleteMonitoredItemsResponse));
    encode(e, response_header(request.header));
    e.array(results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    e.int32(-1);
    return e.take();
}

std::optional<std::vector<std::uint8_t>> Connection::publish(std::uint32_t request_id, Decoder& d) {
    const auto request = msg::decode_publish(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    PendingPublish pending;
    pending.request_id = request_id;
    pending.request_handle = request.header.request_handle;
    pending.expires = request.header.timeout_hint == 0
                          ? Clock::time_point::max()
                          : Clock::now() + std::chrono::milliseconds(request.header.timeout_hint);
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
    if (session->publishes.size() >= config_.limits.publish_requests_per_session) {
        const PendingPublish oldest = session->publishes.front();
        session->publishes.pop_front();
        RequestHeader h;
        h.request_handle = oldest.request_handle;
        outbox_.push_back(Outgoing{oldest.request_id, fault(h, msg::code::BadTooManyPublishRequests)});
    }
    session->publishes.push_back(std::move(pending));
    return std::nullopt;
}

std::vector<std::uint8_t> Connection::republish(Decoder& d) {
    const auto request = msg::decode_republish(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    auto it = sub->second.sent.find(request.sequence_number);
    if (it == sub->second.sent.end()) return fault(request.header, msg::code::BadMessageNotAvailable);
    Encoder e;
    e.node_id(n0(msg::id::RepublishResponse));
    encode(e, response_header(request.header));
    e.raw(it->second);
    return e.take();
}

bool Connection::publish_one(Session& session, Subscription& s, bool keep_alive) {
    if (session.publishes.empty()) return false;
    PendingPublish pending = std::move(session.publishes.front());
    session.publishes.pop_front();

    Encoder notification;
    const std::uint32_t sequence = s.next_sequence;
    notification.uint32(sequence);
    notification.date_time(now_utc());
    bool more = false;
    if (keep_alive) {
        notification.int32(0);
    } else {
        std::size_t count = s.queue.size();
        if (s.max_notifications != 0 && count > s.max_notifications) {
            count = s.max_notifications;
            more = true;
        }
        Encoder body;
        body.int32(static_cast<std::int32_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            body.uint32(s.queue.front().first);
            body.data_value(s.queue.front().second);
            s.queue.pop_front();
        }
        body.int32(-1);
        notification.int32(1);
        notification.extension_object(
            ExtensionObject{n0(msg::id::DataChangeNotification), ExtensionObject::Encoding::binary, body.take()});
        s.next_sequence = sequence == 0xFFFFFFFFu ? 1 : sequence + 1;
        s.sent[sequence] = notification.bytes();
        while (s.sent.size() > kRetransmitKept) s.sent.erase(s.sent.begin());
    }
    Encoder e;
    e.node_id(n0(msg::id::PublishResponse));
    RequestHeader h;
    h.request_handle = pending.request_handle;
    encode(e, response_header(h));
    e.uint32(s.id);
    std::vector<std::uint32_t> available;
    for (const auto& [seq, _] : s.sent) available.push_back(seq);
    e.array(available, [](Encoder& enc, std::uint32_t v) { enc.uint32(v); });
    e.boolean(more);
    e.raw(notification.bytes());
    e.array(pending.ack_results, [](Encoder& enc, StatusCode c) { enc.status_code(c); });
    e.int32(-1);
    outbox_.push_back(Outgoing{pending.request_id, e.take()});
    s.idle_intervals = 0;
    s.starved_intervals = 0;
    s.first_message = false;
    return true;
}

void Connection::tick() {
    const auto now = Clock::now();
    std::vector<NodeId> expired;
    for (auto& [key, session] : sessions_) {
        if (now - session.last_used > std::chrono::milliseconds(static_cast<std::int64_t>(session.timeout_ms)) &&
            session.publishes.empty()) {
            expired.push_back(session.token);
            continue;
        }
        while (!session.publishes.empty() && session.publishes.front().expires < now) {
            RequestHeader h;
            h.request_handle = session.publishes.front().request_handle;
            outbox_.push_back(Outgoing{session.publishes.front().request_id, fault(h, status::BadTimeout)});
            session.publishes.pop_front();
        }
        if (!session.publishes.empty()) session.last_used = now;
        std::vector<std::uint32_t> ended;
        for (auto& [id, s] : session.subscriptions) {
            for (auto& [item_id, item] : s.items) {
                if (item.mode == 0 || now < item.next_sample) continue;
                item.next_sample = now + std::chrono::microseconds(static_cast<std::int64_t>(item.sampling_ms * 1000));
                DataValue value = read_item(item.item, item.timestamps);
                if (item.last && same_value(*item.last, value)) continue;
                item.last = value;
                if (item.mode != 2) continue;
                if (item.queue_size <= 1) {
                    auto queued = std::find_if(s.queue.begin(), s.queue.end(),
                                               [&](const auto& q) { return q.first == item.client_handle; });
                    if (queued != s.queue.end()) {
                        queued->second = std::move(value);
                        continue;
                    }
                }
                if (s.queue.size() >= config_.limits.notifications_per_subscription) {
                    // The oldest change gives way; the client sees the overflow bit.
                    s.queue.pop_front();
                    value.status = StatusCode{value.status.value_or(StatusCode{}).code | msg::code::InfoOverflow};
                }
                s.queue.emplace_back(item.client_handle, std::move(value));
            }
            if (now < s.next_publish) continue;
            s.next_publish = now + std::chrono::microseconds(static_cast<std::int64_t>(s.interval_ms * 1000));
            const bool has_data = s.enabled && !s.queue.empty();
            if (has_data) {
                if (!publish_one(session, s, false)) ++s.starved_intervals;
            } else {
                ++s.idle_intervals;
                if (s.first_message || s.idle_intervals >= s.keep_alive_count) {
                    if (!publish_one(session, s, true)) ++s.starved_intervals;
                }
            }
            if (s.starved_intervals > s.lifetime_count) ended.push_back(id);
        }
        for (auto id : ended) {
            session.monitored_items -= static_cast<std::uint32_t>(session.subscriptions[id].items.size());
            session.subscriptions.erase(id);
        }
    }
    for (const auto& token : expired) close_session(token);
}

}  // namespace kelm::opcua
