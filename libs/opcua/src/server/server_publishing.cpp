#include "server/server_publishing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "server/server_attribute_services.hpp"
#include "server/server_service_support.hpp"

namespace kelm::opcua::publishing {

namespace msg = server_msg;

namespace {

// Sent notification messages kept for Republish until acknowledged.
constexpr std::size_t kRetransmitKept = 10;

// A numeric scalar as a double, for deadbands; nothing for any other value.
std::optional<double> numeric(const std::optional<Variant>& v) {
    if (!v || v->is_array || v->values.size() != 1) return std::nullopt;
    return std::visit(
        [](const auto& x) -> std::optional<double> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
                return static_cast<double>(x);
            } else {
                return std::nullopt;
            }
        },
        v->values[0]);
}

// Whether a sample is a change the item reports: a status change always is; the trigger says whether the value
// and the source timestamp count, and an absolute deadband holds back small moves of a numeric value.
bool is_change(const MonitoredItem& item, const DataValue& value) {
    if (!item.last) return true;
    const DataValue& last = *item.last;
    if (last.status.value_or(StatusCode{}) != value.status.value_or(StatusCode{})) return true;
    const DataChangeTrigger trigger = item.filter.trigger;
    if (trigger == DataChangeTrigger::status) return false;
    if (trigger == DataChangeTrigger::status_value_timestamp && last.source_timestamp != value.source_timestamp) {
        return true;
    }
    if (last.value == value.value) return false;
    const auto before = numeric(last.value);
    const auto after = numeric(value.value);
    // NaN equals nothing, itself included: a value held at NaN is no
    // change, and a move to or from NaN always is, whatever the deadband.
    if (before && after && (std::isnan(*before) || std::isnan(*after))) {
        return std::isnan(*before) != std::isnan(*after);
    }
    if (item.filter.deadband_type != DeadbandType::absolute) return true;
    return !before || !after || std::abs(*after - *before) > item.filter.deadband_value;
}

Clock::duration millis(double ms) {
    return std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000));
}

// The encoded NotificationMessage: the queued changes, at most
// `max_notifications` of them (`more` tells when some are left), or a
// keep-alive without a sequence number of its own. What is kept for
// Republish holds at most `kept_limit` notifications, the oldest messages
// let go first: a client that never acknowledges would otherwise hold ten
// whole queues.
std::vector<std::uint8_t> notification_message(Subscription& s, bool keep_alive, bool& more, std::size_t kept_limit,
                                               std::size_t budget) {
    Encoder notification;
    const std::uint32_t sequence = s.next_sequence;
    notification.uint32(sequence);
    notification.date_time(DateTime::now());
    more = false;
    if (keep_alive) {
        notification.int32(0);
        return notification.take();
    }
    std::size_t count = s.queue.size();
    if (s.max_notifications != 0 && count > s.max_notifications) {
        count = s.max_notifications;
        more = true;
    }
    // Changes taken off the queue are gone: only as many as the client can
    // receive in one answer are taken, the rest wait for the next one.
    Encoder items;
    std::size_t taken = 0;
    while (taken < count) {
        Encoder one;
        one.uint32(s.queue.front().client_handle);
        one.data_value(s.queue.front().value);
        if (items.size() + one.size() > budget) {
            if (taken > 0) {
                more = true;
                break;
            }
            // Too large for the client on its own: it learns the value
            // changed but could not be sent, and the queue moves on.
            one = Encoder();
            one.uint32(s.queue.front().client_handle);
            one.data_value(DataValue{.status = status::BadEncodingLimitsExceeded});
        }
        items.raw(one.bytes());
        s.queue.pop_front();
        ++taken;
    }
    count = taken;
    Encoder body;
    body.int32(static_cast<std::int32_t>(count));
    body.raw(items.bytes());
    body.int32(-1);
    notification.int32(1);
    notification.extension_object(
        ExtensionObject{n0(msg::id::DataChangeNotification), ExtensionObject::Encoding::binary, body.take()});
    s.next_sequence = sequence == 0xFFFFFFFFu ? 1 : sequence + 1;
    s.sent[sequence] = Subscription::Kept{notification.bytes(), count};
    const auto kept = [&s] {
        std::size_t n = 0;
        for (const auto& [seq, message] : s.sent) n += message.notifications;
        return n;
    };
    while (s.sent.size() > kRetransmitKept || (s.sent.size() > 1 && kept() > kept_limit)) s.sent.erase(s.sent.begin());
    return notification.take();
}

// Answers the oldest waiting Publish; false when none waits.
bool publish_one(Outbox& outbox, Session& session, Subscription& s, bool keep_alive, std::size_t kept_limit,
                 std::size_t budget) {
    if (session.publishes.empty()) return false;
    PendingPublish pending = std::move(session.publishes.front());
    session.publishes.pop_front();

    bool more = false;
    // Room for the answer around the notifications: its header, the
    // sequence numbers kept and the acknowledgement results.
    const std::size_t framing = 1024 + 4 * (s.sent.size() + 1) + 4 * pending.ack_results.size();
    const auto notification =
        notification_message(s, keep_alive, more, kept_limit, budget > framing ? budget - framing : 0);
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
    e.raw(notification);
    e.array(pending.ack_results, [](Encoder& enc, StatusCode c) { enc.status_code(c); });
    e.int32(-1);
    outbox.push_back(Outgoing{pending.request_id, e.take()});
    s.idle_intervals = 0;
    s.starved_intervals = 0;
    s.first_message = false;
    return true;
}

void time_out_publishes(Outbox& outbox, Session& session, Clock::time_point now) {
    while (!session.publishes.empty() && session.publishes.front().expires < now) {
        refuse_publish(outbox, session.publishes.front(), status::BadTimeout);
        session.publishes.pop_front();
    }
}

void mark_overflow(DataValue& value) {
    value.status = StatusCode{value.status.value_or(StatusCode{}).code | msg::code::InfoOverflow};
}

void queue_change(const ServerLimits& limits, Subscription& s, const MonitoredItem& item, DataValue value) {
    auto of_item = [&](const Subscription::Queued& q) { return q.item_id == item.id; };
    if (item.queue_size <= 1) {
        auto queued = std::find_if(s.queue.begin(), s.queue.end(), of_item);
        if (queued != s.queue.end()) {
            queued->value = std::move(value);
            return;
        }
    } else {
        auto queued = static_cast<std::size_t>(std::count_if(s.queue.begin(), s.queue.end(), of_item));
        if (queued >= item.queue_size && !item.discard_oldest) {
            // The item's newest change gives way to this one, which carries the overflow bit.
            auto newest = std::find_if(s.queue.rbegin(), s.queue.rend(), of_item);
            mark_overflow(value);
            newest->value = std::move(value);
            return;
        }
        if (queued >= item.queue_size) {
            // The item's oldest changes give way; the oldest it keeps carries the overflow bit.
            for (; queued >= item.queue_size; --queued) {
                s.queue.erase(std::find_if(s.queue.begin(), s.queue.end(), of_item));
            }
            mark_overflow(std::find_if(s.queue.begin(), s.queue.end(), of_item)->value);
        }
    }
    if (s.queue.size() >= limits.notifications_per_subscription) {
        // Past the bound, an item with changes queued gives its own oldest
        // way, the overflow bit on the one it keeps next; another item's
        // only value never does, or a subscription of more items than the
        // bound lost values unmarked. So the queue holds at most one entry
        // per item beyond the bound.
        if (auto oldest = std::find_if(s.queue.begin(), s.queue.end(), of_item); oldest != s.queue.end()) {
            s.queue.erase(oldest);
            auto next = std::find_if(s.queue.begin(), s.queue.end(), of_item);
            mark_overflow(next != s.queue.end() ? next->value : value);
        }
    }
    s.queue.push_back(Subscription::Queued{item.id, item.client_handle, std::move(value)});
}

// Reads the items due and queues the changes of the reporting ones.
void sample_items(const ServiceContext& context, Subscription& s, Clock::time_point now) {
    for (auto& [item_id, item] : s.items) {
        if (item.mode == 0 || now < item.next_sample) continue;
        item.next_sample = now + millis(item.sampling_ms);
        DataValue value = attribute_services::read_item(context, item.item, item.timestamps);
        if (!is_change(item, value)) continue;
        item.last = value;
        if (item.mode != 2) continue;
        queue_change(context.config.limits, s, item, std::move(value));
    }
}

// Sends what a subscription has when its interval comes round; true when
// it went without a Publish to answer for longer than its lifetime.
bool publish_due(Outbox& outbox, Session& session, Subscription& s, Clock::time_point now, std::size_t kept_limit,
                 std::size_t budget) {
    if (now < s.next_publish) return false;
    s.next_publish = now + millis(s.interval_ms);
    const bool has_data = s.enabled && !s.queue.empty();
    if (has_data) {
        if (!publish_one(outbox, session, s, false, kept_limit, budget)) ++s.starved_intervals;
    } else {
        ++s.idle_intervals;
        if (s.first_message || s.idle_intervals >= s.keep_alive_count) {
            if (!publish_one(outbox, session, s, true, kept_limit, budget)) ++s.starved_intervals;
        }
    }
    return s.starved_intervals > s.lifetime_count;
}

// The most one answer may carry for this client: its largest message, and
// what its chunk count lets through (with room for each chunk's headers,
// signature and padding); 0 in the Hello is no limit.
std::size_t answer_budget(const TransportLimits& peer) {
    constexpr std::size_t kChunkOverhead = 512;
    std::size_t most = peer.max_message_size != 0 ? peer.max_message_size : SIZE_MAX;
    if (peer.max_chunk_count != 0 && peer.send_buffer_size > kChunkOverhead)
        most =
            std::min<std::size_t>(most, std::size_t{peer.max_chunk_count} * (peer.send_buffer_size - kChunkOverhead));
    return most;
}

void serve_session(ServiceContext& context, Session& session, Clock::time_point now) {
    time_out_publishes(context.outbox, session, now);
    if (!session.publishes.empty()) session.last_used = now;
    std::vector<std::uint32_t> ended;
    for (auto& [id, s] : session.subscriptions) {
        sample_items(context, s, now);
        if (publish_due(context.outbox, session, s, now, context.config.limits.notifications_per_subscription,
                        answer_budget(context.peer)))
            ended.push_back(id);
    }
    for (auto id : ended) {
        session.monitored_items -= static_cast<std::uint32_t>(session.subscriptions[id].items.size());
        session.subscriptions.erase(id);
    }
}

}  // namespace

void tick(ServiceContext& context) {
    const auto now = Clock::now();
    std::vector<NodeId> expired;
    for (auto& [key, session] : context.sessions.all()) {
        if (context.sessions.timed_out(session, now)) {
            expired.push_back(session.token);
            continue;
        }
        serve_session(context, session, now);
    }
    for (const auto& token : expired) context.sessions.close(token);
}

void item_modified(Subscription& s, const MonitoredItem& item) {
    const auto of_item = [&](const Subscription::Queued& q) { return q.item_id == item.id; };
    std::size_t queued = 0;
    for (auto& q : s.queue)
        if (of_item(q)) {
            q.client_handle = item.client_handle;
            ++queued;
        }
    if (queued <= item.queue_size) return;
    // A smaller queue keeps what its discard policy keeps, the overflow bit
    // on the value next to the gap; its newest value stays the last sent.
    if (item.discard_oldest) {
        for (; queued > item.queue_size; --queued) s.queue.erase(std::find_if(s.queue.begin(), s.queue.end(), of_item));
        mark_overflow(std::find_if(s.queue.begin(), s.queue.end(), of_item)->value);
    } else {
        // The newest is kept in place of the last slot, as a full queue of
        // this policy keeps it.
        auto newest = std::find_if(s.queue.rbegin(), s.queue.rend(), of_item);
        DataValue last = std::move(newest->value);
        for (; queued > item.queue_size; --queued)
            s.queue.erase(std::next(std::find_if(s.queue.rbegin(), s.queue.rend(), of_item)).base());
        auto kept = std::find_if(s.queue.rbegin(), s.queue.rend(), of_item);
        kept->value = std::move(last);
        mark_overflow(kept->value);
    }
}

void item_deleted(Subscription& s, std::uint32_t item_id) {
    std::erase_if(s.queue, [&](const Subscription::Queued& q) { return q.item_id == item_id; });
}

Clock::time_point due_by(Clock::time_point due, double interval_ms) {
    return std::min(due, Clock::now() + millis(interval_ms));
}

}  // namespace kelm::opcua::publishing
