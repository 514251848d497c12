/*
 * Matches incoming MQTT messages against the configured filters, queues them decoded, and turns
 * them into machine records on demand. `store` puts a message into one slot per matching
 * subscription and topic; `poll` empties those slots in map order and adds offline records for
 * silent ones. A mutex guards the slots, the statistics and the byte totals, so storing and
 * polling may run on different threads. The drop counter is atomic and stays outside that lock.
 * The descriptor methods read the same state without changing it.
 */
#include "sources/mqtt/mqtt_ingest.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/machine_record_weight.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "sources/ingest_text.hpp"

namespace kelm::sources::mqtt {
namespace {}  // namespace

// Compares level by level: "plant/+/temp" against "plant/temp" fails at the second level, and a
// topic that ends early fails too.
bool topic_matches(std::string_view filter, std::string_view topic) {
    const auto f = split_levels(filter, '/');
    const auto t = split_levels(topic, '/');
    // A topic starting with '$' (the broker's own) is never taken by a
    // filter that starts with a wildcard, as the broker itself rules: it
    // reaches the source only for another subscription that names it.
    if (topic.starts_with('$') && !f.empty() && (f[0] == "+" || f[0] == "#")) return false;
    std::size_t i = 0;
    for (; i < f.size(); ++i) {
        // Tested before the length check, so that "plant/#" still takes "plant", where the topic
        // has no second level left.
        if (f[i] == "#") return true;
        if (i >= t.size()) return false;
        if (f[i] != "+" && f[i] != t[i]) return false;
    }
    // Topic levels left over mean no match: "a/b" against "a/b/c" ends with i = 2 and three topic
    // levels.
    return i == t.size();
}

bool filter_has_wildcard(std::string_view filter) {
    for (auto level : split_levels(filter, '/'))
        if (level == "+" || level == "#") return true;
    return false;
}

// `stats_` is sized from the member, not the moved-from parameter; this relies on `subscriptions_`
// being declared before it. `stats_` and `wildcard_` share the index of `subscriptions_`.
MqttIngest::MqttIngest(std::vector<bus::MqttSubscription> subscriptions, SteadyTime now, std::size_t queued_bytes_bound)
    : subscriptions_(std::move(subscriptions)), stats_(subscriptions_.size()), queued_bytes_bound_(queued_bytes_bound) {
    for (std::size_t i = 0; i < subscriptions_.size(); ++i) {
        const auto& s = subscriptions_[i];
        wildcard_.push_back(filter_has_wildcard(s.topic));
        // For a plain filter this is the slot its messages land in. It exists before any message,
        // so a subscription that never receives one still gets offline records.
        slots_.emplace(std::pair{i, s.topic}, TopicSlot{s.id, s.topic, {}, now, std::nullopt, std::nullopt});
    }
}

std::vector<std::string> MqttIngest::filters() const {
    std::vector<std::string> out;
    for (const auto& s : subscriptions_)
        if (std::find(out.begin(), out.end(), s.topic) == out.end()) out.push_back(s.topic);
    return out;
}

// Takes no lock. `fetch_add` returns the old count, so each call gets its own n, and the log shows
// drops 1, 1000, 2000 and so on.
void MqttIngest::count_drop(std::string_view reason) {
    const std::uint64_t n = dropped_.fetch_add(1) + 1;
    if (n == 1 || n % 1000 == 0)
        core::module_logger("kelm_loom::adapters::mqtt")
            ->warn("MQTT ingest: {}; {} message(s) dropped so far", reason, n);
}

// Decoding runs before the lock is taken, and the lock is taken anew for each matching
// subscription, so a poll may come between two of them.
void MqttIngest::store(std::string_view topic, std::string_view payload, SteadyTime now, core::Instant received_at,
                       bool retained) {
    const std::size_t payload_hash = std::hash<std::string_view>{}(payload);
    for (std::size_t i = 0; i < subscriptions_.size(); ++i) {
        const auto& s = subscriptions_[i];
        if (!topic_matches(s.topic, topic)) continue;
        // Decoded per subscription, as two with the same filter can ask for different data types.
        auto decoded =
            decode_payload(s.data_type ? std::optional<std::string_view>(*s.data_type) : std::nullopt, payload);
        // Measured before the value and error are moved into the queue; the error text counts
        // towards the byte bound as well.
        const std::size_t weight = core::json_value_weight(decoded.value) + (decoded.error ? decoded.error->size() : 0);
        std::size_t overflowed = 0;
        std::size_t over_bytes = 0;
        bool refused = false;
        {
            std::lock_guard lock(mutex_);
            const std::pair key{i, std::string(topic)};
            auto it = slots_.find(key);
            if (it == slots_.end()) {
                // An empty string sorts before every topic, so (i, "") up to (i + 1, "") spans
                // exactly the slots of subscription i. Counting them is linear, but happens only
                // for a topic not yet known.
                const auto first = slots_.lower_bound(std::pair{i, std::string()});
                const auto end = slots_.lower_bound(std::pair{i + 1, std::string()});
                if (static_cast<std::size_t>(std::distance(first, end)) >= kMaxTopicsPerSubscription) {
                    refused = true;
                } else {
                    std::string machine_id = wildcard_[i] ? fmt::format("{}:{}", s.id, topic) : s.id;
                    it = slots_.emplace(key, TopicSlot{std::move(machine_id), std::string(topic), {}, now, {}, {}})
                             .first;
                }
            }
            // A retained copy of the value the topic last gave is no new
            // reading (a resubscription brings it again). One of an older
            // value is: the broker forwards a live retained publish without
            // its flag, so the client cannot tell a copy left behind by
            // newer plain publishes from a state that changed back.
            if (!refused && retained && it->second.last_payload == payload_hash) continue;
            // A repeated retained copy has already left this pass, so it neither refreshes
            // `last_seen` nor delays an offline record.
            if (!refused) {
                auto& slot = it->second;
                // Set before the size check: a message dropped for its weight still shows that the
                // topic is alive.
                slot.last_seen = now;
                slot.last_offline.reset();
                const std::size_t bound = s.mode == bus::IngestMode::latest ? 1 : kStreamQueueBound;
                // Needs a non-empty queue. Both totals are lowered before the erase, while the
                // front message's weight can still be read.
                const auto drop_oldest = [&] {
                    queued_bytes_ -= slot.queue.front().weight;
                    slot.queued_bytes -= slot.queue.front().weight;
                    slot.queue.erase(slot.queue.begin());
                };
                stats_[i].last_error = decoded.error;
                // A message that would pass the bound even with all of its
                // topic's queue gone is dropped itself, the queue kept (in
                // latest mode, the value before it). Otherwise the topic's
                // own oldest make room.
                if (queued_bytes_ - slot.queued_bytes + weight > queued_bytes_bound_) {
                    over_bytes = 1;
                } else {
                    // In latest mode replacing the previous value is normal and is not counted as
                    // a drop.
                    while (slot.queue.size() >= bound) {
                        drop_oldest();
                        if (s.mode == bus::IngestMode::stream) ++overflowed;
                    }
                    // The check above ensures the message fits once this queue is empty, so other
                    // topics never lose entries to it.
                    while (!slot.queue.empty() && queued_bytes_ + weight > queued_bytes_bound_) {
                        drop_oldest();
                        ++over_bytes;
                    }
                    // Only a value kept is one the topic gave: the
                    // retained copy of one dropped is still news.
                    slot.last_payload = payload_hash;
                    queued_bytes_ += weight;
                    slot.queued_bytes += weight;
                    slot.queue.push_back(
                        QueuedMessage{std::move(decoded.error), std::move(decoded.value), received_at, weight});
                }
            }
        }
        // Drops are reported after the lock is released, so logging doesn't hold up a poll.
        if (refused)
            count_drop(fmt::format("subscription {} exceeded {} concrete topics", s.id, kMaxTopicsPerSubscription));
        // One call per lost message keeps the total exact and lets no thousandth warning be
        // skipped.
        for (std::size_t n = 0; n < over_bytes; ++n)
            count_drop(
                fmt::format("subscription {} queued more than {} bytes, entries dropped", s.id, queued_bytes_bound_));
        for (std::size_t n = 0; n < overflowed; ++n)
            count_drop(fmt::format("subscription {} queue full ({}), oldest entry dropped", s.id, kStreamQueueBound));
    }
}

// A payload that failed to decode still yields a running machine; only the quality and the "error"
// entry tell it apart.
core::CanonicalMachineData mqtt_record(const TopicSlot& slot, const bus::MqttSubscription& subscription, bool wildcard,
                                       const QueuedMessage& message) {
    core::CanonicalMachineData r;
    r.source = "mqtt";
    r.timestamp = message.received_at;
    r.machine.id = core::machine_id_or_unknown(slot.machine_id);
    r.machine.name = subscription.name;
    r.status.state = core::RunState::running;
    r.quality = message.error ? core::DataQuality::bad : core::DataQuality::good;
    r.metadata["topic"] = slot.topic;
    r.metadata["value"] = message.value;
    if (wildcard) r.metadata["subscription"] = subscription.topic;
    if (message.error) r.metadata["error"] = *message.error;
    return r;
}

// Holds the lock throughout, so a message stored meanwhile waits for the next poll. A slot that
// had messages skips the offline check.
Records MqttIngest::poll(SteadyTime now, core::Instant wall_now) {
    Records out;
    std::lock_guard lock(mutex_);
    // The map is ordered by (subscription index, topic bytes).
    for (auto& [key, slot] : slots_) {
        const auto& s = subscriptions_[key.first];
        if (!slot.queue.empty()) {
            for (const auto& message : slot.queue) out.push_back(mqtt_record(slot, s, wildcard_[key.first], message));
            // Returns the slot's whole share of the byte bound at once; it must go along with
            // clearing the queue, or later messages would be dropped for space that is free.
            queued_bytes_ -= slot.queued_bytes;
            slot.queued_bytes = 0;
            const std::size_t n = slot.queue.size();
            slot.queue.clear();
            const std::string t = core::format_rfc3339_offset(wall_now);
            stats_[key.first].data_points += n;
            stats_[key.first].last_read = t;
            data_points_ += n;
            last_read_ = t;
            continue;
        }
        // Without any message, silence counts from the slot's creation.
        const bool silent = at_least(slot.last_seen.value_or(slot.created_at), now, kOfflineAfter);
        // Spaces the offline records: a slot created at 0 s and polled every second reports at 60
        // s, 120 s and so on, until a message resets it.
        const bool not_reported = !slot.last_offline || at_least(*slot.last_offline, now, kOfflineAfter);
        if (silent && not_reported) {
            slot.last_offline = now;
            out.push_back(core::offline_record("mqtt", slot.machine_id, s.name,
                                               slot.last_seen ? "No recent data" : "No data received yet"));
        }
    }
    return out;
}

AdapterDescriptor MqttIngest::descriptor(std::string_view adapter_name) const {
    std::lock_guard lock(mutex_);
    AdapterDescriptor d;
    d.source = "mqtt";
    d.id = std::string(adapter_name);
    d.last_read = last_read_;
    d.last_error = bus::mqtt_last_error(*status_);
    d.data_points = data_points_;
    d.connected = status_->connected.load();
    return d;
}

// One recently heard topic is enough to make the whole subscription fresh, and a slot that never
// had a message doesn't count.
std::vector<DeviceDescriptor> MqttIngest::device_descriptors(SteadyTime now) const {
    std::lock_guard lock(mutex_);
    const auto link_error = bus::mqtt_last_error(*status_);
    std::vector<DeviceDescriptor> out;
    for (std::size_t i = 0; i < subscriptions_.size(); ++i) {
        bool fresh = false;
        for (auto it = slots_.lower_bound(std::pair{i, std::string()}); it != slots_.end() && it->first.first == i;
             ++it) {
            const auto& seen = it->second.last_seen;
            if (seen && !at_least(*seen, now, kOfflineAfter)) fresh = true;
        }
        DeviceDescriptor d;
        d.source = "mqtt";
        d.id = subscriptions_[i].id;
        d.last_read = stats_[i].last_read;
        d.data_points = stats_[i].data_points;
        // A link error outranks the rest, as it affects every subscription. A decoding error shows
        // only while data is fresh; after that the silence is reported instead.
        if (link_error)
            d.last_error = link_error;
        else if (fresh)
            d.last_error = stats_[i].last_error;
        else
            d.last_error = "No recent data";
        d.connected = fresh && status_->connected.load();
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace kelm::sources::mqtt
