/*
 * Turns publish answers into queued snapshot records and reports when a subscription counts as
 * lost. A reset sizes the value table, notifications then merge values into it and queue one
 * record per round, and a drain empties the queue. The functions that take the buffer lock its
 * mutex themselves, except push_snapshot_record and count_dropped, which run under the caller's
 * lock. Room in the queue is made by dropping the oldest records, and the totals of drops and data
 * points run on across resets.
 */
#include "sources/opcua/subscription_buffer.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <opcua/status.hpp>

#include "core/machine_record_weight.hpp"
#include "core/module_logger.hpp"

namespace kelm::sources::opcua {

namespace ua = ::kelm::opcua;

std::optional<std::string> subscription_watchdog(const SubscriptionBuffer& buffer, std::chrono::nanoseconds limit,
                                                 const SteadyClock& clock) {
    std::lock_guard lock(buffer.mutex);
    // Returned before the clock is read, so a known end does not wait for the limit to pass.
    if (buffer.end_reason) return buffer.end_reason;
    const SteadyTime now = clock();
    // A last publish later than `now` counts as no silence rather than a negative one.
    const auto elapsed = buffer.last_activity > now ? std::chrono::nanoseconds::zero()
                                                    : std::chrono::nanoseconds(now - buffer.last_activity);
    if (elapsed <= limit) return std::nullopt;
    // The text gives the measured silence cut to whole seconds, not the limit: 11.9 s against a
    // limit of 10 s reads "11s".
    return fmt::format("no publish response for {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void reset_subscription_buffer(SubscriptionBuffer& buffer, std::size_t nodes, SteadyTime now) {
    std::lock_guard lock(buffer.mutex);
    // The size set here also decides which client handles are accepted later: 1 to `nodes`.
    buffer.latest_values.assign(nodes, NodeValue{});
    buffer.queued_records.clear();
    buffer.queued_bytes = 0;
    buffer.last_activity = now;
    buffer.end_reason.reset();
    buffer.last_error.reset();
}

std::optional<std::string> unreadable_text(const OpcuaEndpoint& endpoint, const OpcuaBuild& built,
                                           const std::string& first_read_error) {
    const std::size_t nodes = endpoint.nodes.size();
    if (built.listed.empty() && built.carried >= nodes) return std::nullopt;
    // Only one reason is named, however many nodes are missing; a read error from the caller goes
    // before the first listed node.
    const std::string first = !first_read_error.empty() ? first_read_error
                              : !built.listed.empty()   ? built.listed.front()
                                                        : std::string();
    return fmt::format("{}/{} node(s) unreadable for {}: {}", nodes - built.carried, nodes, endpoint.id, first);
}

namespace {

void count_dropped(SubscriptionBuffer& buffer, const OpcuaEndpoint& endpoint) {
    ++buffer.dropped_total;
    // True at 1, 2, 4, 8 and so on, so a stalled poll loop is logged ever more rarely instead of
    // once per record.
    if (std::has_single_bit(buffer.dropped_total)) {
        core::module_logger("kelm_loom::adapters::opcua")
            ->warn("OPC-UA endpoint {}: {} subscription record(s) dropped (poll loop not draining)", endpoint.id,
                   buffer.dropped_total);
    }
}

}  // namespace

void push_snapshot_record(SubscriptionBuffer& buffer, const OpcuaEndpoint& endpoint) {
    OpcuaBuild built = build_opcua_record(endpoint, buffer.latest_values, core::Instant::now());
    core::CanonicalMachineData record;
    if (!built.record) {
        const std::string reason =
            !built.listed.empty() ? fmt::format("bad status {}", built.listed.front()) : std::string("no data");
        const std::string text = fmt::format("All OPC-UA reads failed for {}: {}", endpoint.id, reason);
        record = core::offline_record("opcua", endpoint.id, endpoint.name, text);
        buffer.last_error = text;
    } else {
        // Counted when the record is built, so the values of a record dropped from the queue later
        // stay in the total.
        buffer.data_points += built.carried;
        buffer.last_error = unreadable_text(endpoint, built, std::string());
        record = std::move(*built.record);
    }
    const std::size_t weight = core::machine_record_weight(record);
    // Drops from the front until the new record fits both limits. An empty queue also ends the
    // loop, so a single record heavier than the byte limit is still queued.
    while (!buffer.queued_records.empty() && (buffer.queued_records.size() >= kMaxQueuedSubscriptionRecords ||
                                              buffer.queued_bytes + weight > kMaxQueuedSubscriptionBytes)) {
        buffer.queued_bytes -=
            std::min(buffer.queued_bytes, core::machine_record_weight(buffer.queued_records.front()));
        buffer.queued_records.pop_front();
        count_dropped(buffer, endpoint);
    }
    buffer.queued_bytes += weight;
    buffer.queued_records.push_back(std::move(record));
}

void on_subscription_notification(SubscriptionBuffer& buffer, const OpcuaEndpoint& endpoint,
                                  const ua::NotificationMessage& message, SteadyTime now) {
    std::lock_guard lock(buffer.mutex);
    buffer.last_activity = now;
    for (const auto& status : message.status_changes) {
        if (status.is_bad()) {
            // A reason stored by an earlier answer is kept until the next reset.
            if (!buffer.end_reason) {
                buffer.end_reason = fmt::format("server ended the subscription ({})", ua::status_name(status));
            }
            break;
        }
    }
    // A node again in one answer closes a round, which becomes a record.
    // The rounds are weighed first, on what each node's latest value weighs
    // and carries, without building them: only the last ones the queue
    // keeps (by count and by bytes) are built, the earlier ones counted as
    // dropped with the values they carried (a server may send a million
    // samples in one answer, each snapshot a copy of every node).
    const auto node_of = [&](const ua::MonitoredItemNotification& item) -> std::optional<std::size_t> {
        // Handles count from 1, so 0 is ruled out before the subtraction could wrap. With two
        // nodes, handles 1 and 2 give 0 and 1, and 3 is skipped.
        if (item.client_handle == 0 || item.client_handle - 1 >= buffer.latest_values.size()) return std::nullopt;
        return item.client_handle - 1;
    };
    struct Round {
        std::size_t weight = 0;
        std::size_t carried = 0;
    };
    const auto value_weight = [](const NodeValue& v) {
        // An estimate: 96 bytes for a value plus the length of a text. push_snapshot_record weighs
        // the built record itself.
        const auto* text = std::get_if<std::string>(&v.value);
        return std::size_t{96} + (text != nullptr ? text->size() : 0);
    };
    std::vector<std::size_t> weights(buffer.latest_values.size());
    std::vector<bool> carries(buffer.latest_values.size());
    // Starts from the values already held, since a snapshot also covers the nodes this answer does
    // not mention.
    Round now_round;
    for (std::size_t i = 0; i < buffer.latest_values.size(); ++i) {
        weights[i] = value_weight(buffer.latest_values[i]);
        carries[i] = carries_value(buffer.latest_values[i]);
        now_round.weight += weights[i];
        now_round.carried += carries[i] ? 1 : 0;
    }
    std::vector<Round> rounds;
    std::vector<bool> in_round(buffer.latest_values.size(), false);
    for (const auto& item : message.data_changes) {
        const auto node = node_of(item);
        if (!node) continue;
        if (in_round[*node]) {
            // Stored before the repeated value is applied. Samples 1, 2, 3 of one node close two
            // rounds here and leave the third for after the loop.
            rounds.push_back(now_round);
            in_round.assign(in_round.size(), false);
        }
        const NodeValue v = node_value_from(item.value);
        // The unsigned difference wraps when the new value is lighter, and the sum still comes out
        // right: a number replacing a 100 byte text lowers the total by 100.
        now_round.weight += value_weight(v) - weights[*node];
        weights[*node] = value_weight(v);
        now_round.carried += (carries_value(v) ? 1 : 0) - (carries[*node] ? 1 : 0);
        carries[*node] = carries_value(v);
        in_round[*node] = true;
    }
    rounds.push_back(now_round);  // the last, built when anything merged
    std::size_t kept = 0;
    std::size_t kept_bytes = 0;
    // Walks back from the newest round, which is taken whatever it weighs. With an 8 MiB text
    // beside a number, three rounds fit into 32 MiB; a fourth would pass it by its 96 byte shares.
    while (kept < rounds.size() && kept < kMaxQueuedSubscriptionRecords &&
           (kept == 0 || kept_bytes + rounds[rounds.size() - 1 - kept].weight <= kMaxQueuedSubscriptionBytes)) {
        kept_bytes += rounds[rounds.size() - 1 - kept].weight;
        ++kept;
    }
    const std::size_t unbuilt = rounds.size() - kept;
    in_round.assign(in_round.size(), false);
    std::size_t closed = 0;
    bool merged = false;
    // This pass must skip items and close rounds by the same rules as the first, because `closed`
    // is used as an index into `rounds`.
    for (const auto& item : message.data_changes) {
        const auto found = node_of(item);
        if (!found) continue;
        const std::size_t node = *found;
        if (in_round[node]) {
            if (closed < unbuilt) {
                count_dropped(buffer, endpoint);
                buffer.data_points += rounds[closed].carried;
            } else {
                push_snapshot_record(buffer, endpoint);
            }
            ++closed;
            in_round.assign(in_round.size(), false);
        }
        // Applied in unbuilt rounds as well, so the first snapshot that is built starts from the
        // right values.
        buffer.latest_values[node] = node_value_from(item.value);
        in_round[node] = true;
        merged = true;
    }
    // No repeat closes the last round, so it is built here. An answer without a usable item queues
    // nothing and leaves `last_change` alone.
    if (merged) {
        push_snapshot_record(buffer, endpoint);
        buffer.last_change = core::Instant::now();
    }
}

DrainedRecords drain_subscription_records(SubscriptionBuffer& buffer) {
    std::lock_guard lock(buffer.mutex);
    DrainedRecords out;
    out.records.assign(std::make_move_iterator(buffer.queued_records.begin()),
                       std::make_move_iterator(buffer.queued_records.end()));
    // Moving the records out leaves their emptied elements in the deque, so it still has to be
    // cleared.
    buffer.queued_records.clear();
    buffer.queued_bytes = 0;
    out.last_error = buffer.last_error;
    // A running total, not the count since the previous drain.
    out.data_points = buffer.data_points;
    out.last_change = buffer.last_change;
    return out;
}

}  // namespace kelm::sources::opcua
