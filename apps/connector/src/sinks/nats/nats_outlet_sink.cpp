/*
 * Encodes a record as JSON, derives its subject from the machine id and offers both to the
 * outlet's queue. An "ok" means queued; whether the stream stored the message is known later,
 * through the record's ack and the counters behind the status. Without a running sink, delivery
 * still works but status and drain answer nullopt.
 */
#include "sinks/nats/nats_outlet_sink.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "sinks/nats/nats_sink.hpp"

namespace kelm::sinks::nats {
namespace {

spdlog::logger& nats_delivery_log() {
    static const auto logger = core::module_logger("kelm_loom::pipeline::sink");
    return *logger;
}

}  // namespace

// Escaping the dot keeps the machine id a single subject token, which the stream's "<prefix>.*"
// filter needs in order to match. "%" is escaped as well, so different ids cannot end up on the
// same subject. For example, prefix "t" and id "m.1%" give "t.m%2E1%25".
std::string nats_subject(std::string_view prefix, std::string_view machine_id) {
    std::string out(prefix);
    out += '.';
    for (const char ch : machine_id) {
        // Unsigned, so that a byte above 0x7F formats as two hex digits rather than as a negative
        // number.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

SinkHealth nats_sink_status(const NatsTelemetrySink& sink) {
    const auto& stats = sink.stats();
    SinkHealth h;
    h.name = "nats";
    h.published = stats.published.load();
    // The two counts do not overlap: the first holds records the queue refused, the second those
    // that were queued and then given up by the publishing thread.
    h.dropped = sink.dropped.load() + stats.publish_dropped.load();
    h.connected = stats.ready.load();
    h.last_error = stats.last_error();
    return h;
}

NatsOutletSink::NatsOutletSink(std::shared_ptr<NatsTelemetrySink> running) : NatsOutletSink(running, running) {}

NatsOutletSink::NatsOutletSink(std::shared_ptr<NatsOutlet> outlet, std::shared_ptr<NatsTelemetrySink> running)
    : outlet_(std::move(outlet)), running_(std::move(running)) {}

std::shared_ptr<NatsOutletSink> NatsOutletSink::over_outlet(std::shared_ptr<NatsOutlet> outlet) {
    return std::shared_ptr<NatsOutletSink>(new NatsOutletSink(std::move(outlet), nullptr));
}

boost::asio::awaitable<SinkOutcome> NatsOutletSink::deliver(SinkRecord in) {
    if (!outlet_) co_return SinkOutcome{"nats", "unconfigured", "nats sink not configured"};
    auto payload = core::encode_record_json(in.record);
    if (!payload) {
        nats_delivery_log().error("NATS telemetry serialize failed for {}: {}", in.record.machine.id,
                                  payload.error().message);
        co_return SinkOutcome{"nats", "error", "nats publish failed"};
    }
    // Escaping can triple the length: an id of 1400 bytes that all need it becomes 4200 bytes and
    // is refused below, before it reaches the queue or the dropped counter.
    std::string subject = nats_subject(outlet_->subject_prefix(), in.record.machine.id);
    // Refused for good: offered again, it would be refused again.
    if (subject.size() > kMaxNatsSubjectBytes)
        co_return SinkOutcome{"nats", "error",
                              fmt::format("subject of {} bytes is longer than the {} bytes NATS takes", subject.size(),
                                          kMaxNatsSubjectBytes),
                              true};
    const auto sent = outlet_->try_send(std::move(subject), std::move(*payload), in.ack);
    if (sent == OutletSend::sent) co_return SinkOutcome{"nats", "ok", std::nullopt};
    const std::uint64_t n = outlet_->dropped.fetch_add(1) + 1;
    if (n == 1 || n % 100 == 0)
        nats_delivery_log().warn("NATS sink queue unavailable ({}); {} record(s) dropped so far",
                                 sent == OutletSend::full ? "no available capacity" : "channel closed", n);
    co_return SinkOutcome{"nats", "error", "nats publish failed"};
}

std::optional<SinkHealth> NatsOutletSink::status() const {
    if (!running_) return std::nullopt;
    return nats_sink_status(*running_);
}

std::optional<std::future<void>> NatsOutletSink::drain() {
    if (!running_) return std::nullopt;
    return running_->flush_and_shutdown();
}

}  // namespace kelm::sinks::nats
