// Shared by the sink delivery tests: selections, deliveries run to their end
// and the report read per sink.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nodes/sink/sink_delivery.hpp"

namespace kelm::pipeline::nodes::sink::testing {

using Failures = std::vector<std::pair<std::string, std::string>>;

inline sinks::SinkKinds kinds(std::initializer_list<sinks::SinkKind> list) {
    sinks::SinkKinds k;
    for (auto kind : list) k.set(kind);
    return k;
}

// Runs one delivery on `io` until nothing is left to run.
inline SinkDelivered deliver_on(boost::asio::io_context& io, const sinks::SinkSet& set,
                                const core::CanonicalMachineData& record, const sinks::SinkKinds& selection,
                                bool await_store, std::chrono::milliseconds timeout, const core::Ack* ack = nullptr) {
    io.restart();
    auto future = boost::asio::co_spawn(
        io,
        deliver_to_sinks(set, selection,
                         sinks::SinkRecord{
                             .source = "line1", .record = record, .timeout = timeout, .ack = ack, .await_store = await_store}),
        boost::asio::use_future);
    io.run();
    return future.get();
}

// One context for the deliveries of the whole program: a push writer's
// thread lets go of an answer's channel just after the delivery read it,
// and a channel must not outlive the context it belongs to, as the lanes'
// contexts outlive the service's writers.
inline boost::asio::io_context& delivery_context() {
    static boost::asio::io_context io;
    return io;
}

inline SinkDelivered deliver(const sinks::SinkSet& set, const core::CanonicalMachineData& record,
                             const sinks::SinkKinds& selection, bool await_store = false,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5), const core::Ack* ack = nullptr) {
    return deliver_on(delivery_context(), set, record, selection, await_store, timeout, ack);
}

inline Failures failures_of(const SinkDelivered& report) {
    Failures out;
    for (const auto& f : report.failures) out.emplace_back(f.target, f.error);
    return out;
}

inline std::vector<std::string> permanent_of(const SinkDelivered& report) {
    std::vector<std::string> out;
    for (const auto& f : report.failures)
        if (f.permanent) out.push_back(f.target);
    return out;
}

// The sink's status word; empty when it was not selected or is not configured.
inline std::string status_of(const SinkDelivered& report, std::string_view sink) {
    for (const auto& o : report.outcomes)
        if (o.sink == sink && o.status != "unconfigured") return o.status;
    return {};
}

inline bool accepted(const SinkDelivered& report, std::string_view sink) {
    for (const auto& o : report.outcomes)
        if (o.sink == sink) return o.accepted();
    return false;
}

}  // namespace kelm::pipeline::nodes::sink::testing
