// The NATS telemetry sink as a sink: each record one message on its own
// bounded queue, the subject the prefix and the escaped machine id.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "flow/sinks/sink_outlets.hpp"
#include "sinks/sink.hpp"

namespace kelm::sinks::nats {

class NatsTelemetrySink;

// The subject prefix, a dot and the machine id with every byte other than
// A-Z, a-z, 0-9, "_" and "-" written as "%XX".
std::string nats_subject(std::string_view prefix, std::string_view machine_id);

// The longest subject published: the server ends a connection whose
// publish line (the subject, the reply inbox and the size) passes 4096
// bytes, so a longer one could never be sent.
inline constexpr std::size_t kMaxNatsSubjectBytes = 4000;

// "nats": published and acknowledged by the stream, dropped when refused by
// the full queue or given up after the publish attempts.
SinkHealth nats_sink_status(const NatsTelemetrySink& sink);

class NatsOutletSink final : public Sink {
public:
    // The running sink: delivery, status and drain.
    explicit NatsOutletSink(std::shared_ptr<NatsTelemetrySink> running);
    // Delivery alone, through any outlet.
    static std::shared_ptr<NatsOutletSink> over_outlet(std::shared_ptr<NatsOutlet> outlet);

    SinkKind kind() const override { return SinkKind::nats; }
    boost::asio::awaitable<SinkOutcome> deliver(SinkRecord record) override;
    std::optional<SinkHealth> status() const override;
    std::optional<std::future<void>> drain() override;

private:
    NatsOutletSink(std::shared_ptr<NatsOutlet> outlet, std::shared_ptr<NatsTelemetrySink> running);
    std::shared_ptr<NatsOutlet> outlet_;
    std::shared_ptr<NatsTelemetrySink> running_;
};

}  // namespace kelm::sinks::nats
