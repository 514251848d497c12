// The live hub as a sink: every record delivered to it is broadcast to the
// live readers (dashboards, the OPC UA server) and is taken whether anyone
// watches or not.
#pragma once

#include <functional>

#include "sinks/sink.hpp"

namespace kelm::sinks::hub {

class HubSink final : public Sink {
public:
    using Publish = std::function<void(const core::CanonicalMachineData&)>;
    // Without `publish` the record is taken and goes nowhere.
    explicit HubSink(Publish publish) : publish_(std::move(publish)) {}

    SinkKind kind() const override { return SinkKind::hub; }
    boost::asio::awaitable<SinkOutcome> deliver(SinkRecord record) override;

private:
    Publish publish_;
};

}  // namespace kelm::sinks::hub
