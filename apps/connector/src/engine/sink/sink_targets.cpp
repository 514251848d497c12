// The delivery of one record, the per-kind deliveries other than push, and
// the report the sink node reads.
#include "engine/sink/sink_targets.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/module_logger.hpp"
#include "engine/sink/outcome_channel.hpp"
#include "sinks/push_client/push_client.hpp"
#include "flow/sinks/sink_backlog.hpp"
#include "flow/sinks/sink_outlets.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::pipeline::sink {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The logger is looked up on first use and kept, so it is not fetched during static
// initialisation.
spdlog::logger& sink_log() {
    static const auto logger = core::module_logger("kelm_loom::pipeline::sink");
    return *logger;
}

SinkOutcome unconfigured(std::string name, std::string message) {
    return {std::move(name), "unconfigured", std::move(message)};
}

// Does not wait: the record is queued or refused on the spot. A record that cannot be encoded is
// logged but not added to `dropped`, which counts only refused sends.
SinkOutcome deliver_nats(sinks::NatsOutlet* nats, const core::CanonicalMachineData& record, const core::Ack* ack) {
    if (!nats) return unconfigured("nats", "nats sink not configured");
    auto payload = core::encode_record_json(record);
    if (!payload) {
        sink_log().error("NATS telemetry serialize failed for {}: {}", record.machine.id, payload.error().message);
        return {"nats", "error", "nats publish failed"};
    }
    const auto sent = nats->try_send(nats_subject(nats->subject_prefix(), record.machine.id), std::move(*payload), ack);
    if (sent == sinks::OutletSend::sent) return {"nats", "ok", std::nullopt};
    // `fetch_add` returns the old value, so n is this drop's own number even with several threads.
    // The log gets drops 1, 100, 200 and so on, which keeps a long outage from flooding it.
    const std::uint64_t n = nats->dropped.fetch_add(1) + 1;
    if (n == 1 || n % 100 == 0)
        sink_log().warn("NATS sink queue unavailable ({}); {} record(s) dropped so far",
                        sent == sinks::OutletSend::full ? "no available capacity" : "channel closed", n);
    return {"nats", "error", "nats publish failed"};
}

// Works like the NATS delivery, but also counts successes and can report a failure as permanent.
SinkOutcome deliver_mqtt(sinks::MqttOutlet* mqtt, const core::CanonicalMachineData& record, const core::Ack* ack) {
    if (!mqtt) return unconfigured("mqtt", "mqtt sink not configured");
    auto payload = core::encode_record_json(record);
    if (!payload) {
        sink_log().error("MQTT sink serialize failed for {}: {}", record.machine.id, payload.error().message);
        return {"mqtt", "error", "mqtt publish failed"};
    }
    const std::string topic = mqtt->sink_topic();
    auto published = mqtt->try_publish(topic, std::move(*payload), ack);
    if (published) {
        mqtt->sent.fetch_add(1);
        return {"mqtt", "ok", std::nullopt};
    }
    const std::uint64_t n = mqtt->dropped.fetch_add(1) + 1;
    if (n == 1 || n % 100 == 0)
        sink_log().warn("MQTT sink queue unavailable on {} ({}); {} record(s) dropped so far", topic,
                        published.error().message, n);
    // A record too large for any packet fails for good: offered again it
    // would be refused again, forever.
    if (published.error().permanent) return {"mqtt", "error", std::move(published.error().message), true};
    return {"mqtt", "error", "mqtt publish failed"};
}

// Used by both ways of writing to the store, in the pool and in place, so the two report the same
// outcome.
SinkOutcome storage_outcome(const Result<void>& written) {
    if (written) return {"storage", "ok", std::nullopt};
    return {"storage", "error", fmt::format("storage insert failed: {}", written.error().message)};
}

// Serves both database sinks; `name` is the sink name in the outcome. Success is `queued` and not
// `ok`, since the row has only entered the backlog.
SinkOutcome deliver_backlog(const char* name, sinks::SinkBacklog* backlog, std::string_view source,
                            const core::CanonicalMachineData& record, const core::Ack* ack) {
    if (!backlog) return unconfigured(name, fmt::format("{} not configured", name));
    if (backlog->push(sinks::SinkRow{record, std::string(source), std::nullopt}, ack) ==
        sinks::SinkBacklog::Push::queued)
        return {name, "queued", std::nullopt};
    // Both words mean the row was not taken. `blocked` is used when the backlog is still full at
    // this moment, `error` otherwise.
    return {name, backlog->full_now() ? "blocked" : "error", std::string(sinks::kBacklogFullText)};
}

}  // namespace

// Never waits, so it can be called from a pool thread or a client callback. If the channel cannot
// take the outcome, it is dropped.
void OutcomeChannel::complete(SinkOutcome outcome) {
    channel_.try_send(boost::system::error_code{}, std::move(outcome));
}

// Races the answer against a timer, and the loser is cancelled. Running out of time does not stop
// the work itself: a storage write may still finish after its `timeout` outcome has been reported.
asio::awaitable<SinkOutcome> OutcomeChannel::wait(std::chrono::milliseconds timeout, std::string_view name) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    boost::system::error_code ec;
    auto first = co_await (channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                           timer.async_wait(asio::use_awaitable));
    // Index 0 means the channel came first. If the receive ended with an error there is no outcome
    // to hand on, and the result is the same as for a timeout.
    if (first.index() == 0 && !ec) co_return std::get<0>(std::move(first));
    co_return SinkOutcome{std::string(name), "timeout",
                          fmt::format("{} sink timed out after {}ms", name, timeout.count())};
}

// Makes the machine id a single subject token. A dot would split it into levels, and `*` and `>`
// are wildcards in NATS. With prefix `plant` the id `a b.1` becomes `plant.a%20b%2E1`. The percent
// sign is escaped too, so different ids cannot end up as the same token.
std::string nats_subject(std::string_view prefix, std::string_view machine_id) {
    std::string out(prefix);
    out += '.';
    for (const char ch : machine_id) {
        // Plain `char` may be signed. Without the cast a byte such as 0xC3 could be negative and
        // would not print as two hex digits.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Sorts outcomes into accepted, failed and not configured. The last group goes into neither list
// and leaves its field untouched, which `nothing_accepted` relies on.
DeliveryReport build_delivery_report(const std::vector<SinkOutcome>& outcomes, std::string_view source) {
    static std::mutex warned_mu;
    // Shared by all calls in the process, hence the mutex. A sink that is not configured is warned
    // about once and not for each record.
    static std::set<std::string, std::less<>> warned;
    DeliveryReport report;
    for (const auto& o : outcomes) {
        if (o.status == "unconfigured") {
            bool first = false;
            {
                std::lock_guard lock(warned_mu);
                first = warned.insert(o.sink).second;
            }
            if (first) sink_log().warn("route targets sink '{}' but it is not configured; skipping it", o.sink);
            continue;
        }
        const bool accepted = o.status == "ok" || o.status == "queued";
        // The two databases keep their status word, while the other sinks keep only whether they
        // accepted the record.
        if (o.sink == "clickhouse") report.clickhouse = o.status;
        if (o.sink == "postgres") report.postgres = o.status;
        if (o.sink == "hub") report.hub = accepted;
        if (o.sink == "push") report.push = accepted;
        if (o.sink == "nats") report.nats = accepted;
        if (o.sink == "mqtt") report.mqtt = accepted;
        if (o.sink == "storage") report.storage = accepted;
        if (accepted) continue;
        // `push_back` on the failure lists below happens for refused records only; an outcome
        // without a message is reported with its status word.
        const std::string message = o.message.value_or(o.status);
        sink_log().warn("sink {} did not accept record from {}: {}", o.sink, source, message);
        report.failures.emplace_back(o.sink, message);
        if (o.permanent) report.permanent.push_back(o.sink);
    }
    return report;
}

// True only if no sink accepted the record and none failed, for example when the selected sinks
// are all unconfigured or none was selected. A failure makes it false, because it is already
// reported in its own list.
bool nothing_accepted(const DeliveryReport& r) {
    const bool any =
        r.hub || r.push || r.nats || r.mqtt || r.storage || r.clickhouse == "queued" || r.postgres == "queued";
    return !any && r.failures.empty();
}

// The parameters are references that are used again after the waits, so the caller must keep them
// alive until the coroutine has finished. `ack` is passed to nats, mqtt and the two backlogs; hub,
// push and storage get none.
asio::awaitable<DeliveryReport> deliver_to_sinks(const SinkDelivery& delivery, std::string_view source,
                                                 const core::CanonicalMachineData& record,
                                                 const sinks::SinkKinds& targets, std::chrono::milliseconds timeout,
                                                 bool await_store, const core::Ack* ack) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<SinkOutcome> outcomes;
    if (targets.hub) {
        // Publishing to the hub gives no answer to check. The outcome is `ok` even without a hub.
        if (delivery.hub) delivery.hub->publish(record);
        outcomes.push_back({"hub", "ok", std::nullopt});
    }
    // Filled only if the caller wants to wait for the stored confirmation. Otherwise push is
    // finished by the hand-off below.
    std::optional<std::vector<core::CanonicalMachineData>> kept_for_push;
    if (targets.push) {
        auto prepared = prepare_push_records(delivery, source, record);
        if (auto* refused = std::get_if<SinkOutcome>(&prepared)) {
            outcomes.push_back(std::move(*refused));
        } else if (!await_store) {
            outcomes.push_back(hand_off_push(*delivery.handles.push, std::get<0>(prepared)));
        } else {
            kept_for_push = std::move(std::get<0>(prepared));
        }
    }

    // The deliveries that can wait start first, so that all of them run at
    // once under their own deadlines; the others never wait.
    std::shared_ptr<OutcomeChannel> storage_answer;
    const auto& store = delivery.handles.local_store;
    // Needs the store and a pool for blocking work. Without a pool the write is done in place
    // further down, which holds up this thread for its duration.
    if (targets.storage && store && delivery.blocking) {
        storage_answer = std::make_shared<OutcomeChannel>(executor);
        // The job holds its own copies of the store pointer, the record and the channel, since it
        // may still be running when the wait has timed out and the caller's record is gone.
        delivery.blocking(
            [store, record, storage_answer] { storage_answer->complete(storage_outcome(store->write(record))); });
    }
    std::optional<SinkOutcome> push_outcome;
    // The storage job has been given to the pool before this wait, so it can make progress while
    // push is being confirmed.
    if (kept_for_push) push_outcome = co_await deliver_push(timeout, delivery.handles.push, std::move(*kept_for_push));
    if (push_outcome) outcomes.push_back(std::move(*push_outcome));
    if (targets.nats) outcomes.push_back(deliver_nats(delivery.handles.nats.get(), record, ack));
    if (targets.mqtt) outcomes.push_back(deliver_mqtt(delivery.handles.mqtt.get(), record, ack));
    if (targets.storage) {
        if (!store)
            outcomes.push_back(unconfigured("storage", "storage not configured"));
        else if (storage_answer)
            outcomes.push_back(co_await storage_answer->wait(timeout, "storage"));
        else
            outcomes.push_back(storage_outcome(store->write(record)));
    }
    if (targets.clickhouse)
        outcomes.push_back(deliver_backlog("clickhouse", delivery.handles.clickhouse.get(), source, record, ack));
    if (targets.postgres)
        outcomes.push_back(deliver_backlog("postgres", delivery.handles.postgres.get(), source, record, ack));
    // Outcomes are reported in the order they were added: hub, push, nats, mqtt, storage,
    // clickhouse, postgres. The failure list follows the same order.
    co_return build_delivery_report(outcomes, source);
}

}  // namespace kelm::pipeline::sink
