#include "nodes/sink/sink_node.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/steady_after.hpp"
#include "events/business_event.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/trace_step.hpp"

namespace kelm::pipeline::nodes::sink {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using model::TraceStatus;
using records::Frame;
using records::NodeOutcome;

namespace {

constexpr std::string_view kKind = "sink";

// The answer of the event history's write: none when stored (or already
// stored), else the failure text.
using StoreAnswer = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;

std::optional<std::string> insert_event(const events::EventWriter& store, const events::BusinessEvent& event) {
    try {
        auto inserted = store.insert(event);
        if (!inserted) return fmt::format("storage: event history insert failed: {}", inserted.error().chain());
        return std::nullopt;
    } catch (const std::exception& e) {
        return fmt::format("storage: event history task failed: {}", e.what());
    } catch (...) {
        return std::string("storage: event history task failed: unknown error");
    }
}

std::string joined(const std::vector<std::string>& names) {
    return fmt::format("{}", fmt::join(names, ", "));
}

// The sink timeout as the sinks take it: a setting past the span's range is
// held at its end rather than wrapped into a negative wait.
std::chrono::milliseconds sink_timeout_span(std::uint64_t ms) {
    return std::chrono::milliseconds(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

SinkNode::SinkNode(std::string id, sinks::SinkKinds selection, SinkOnError on_error,
                   std::shared_ptr<const SinkTargets> targets, std::shared_ptr<const events::EventWriter> events)
    : id_(std::move(id)),
      selection_(selection),
      on_error_(on_error),
      targets_(std::move(targets)),
      events_(std::move(events)) {}

NodeOutcome SinkNode::finish(Frame frame, TraceStatus status, std::optional<std::string> message, bool retry) const {
    if (status != TraceStatus::Fail) {
        records::trace_node_step(frame, id_, kKind, "out", status, std::move(message));
        return records::outcome::Drop{std::move(frame.trace)};
    }
    std::string text = message.value_or(std::string());
    records::trace_node_step(frame, id_, kKind, "out", status, std::move(message));
    if (retry) return records::outcome::Retry{std::move(text), std::move(frame.trace)};
    return records::outcome::Fail{std::move(text), std::move(frame.trace)};
}

NodeOutcome SinkNode::settle_invalid_frame(Frame frame, const std::string& error,
                                           records::TestRecorder* recorder) const {
    switch (on_error_) {
        case SinkOnError::Drop:
            return finish(std::move(frame), TraceStatus::Drop, fmt::format("invalid frame dropped: {}", error));
        case SinkOnError::Fail: return finish(std::move(frame), TraceStatus::Fail, error);
        case SinkOnError::DeadLetter: break;
    }
    if (recorder) recorder->record_sink_effect(id_, kKind, {{"dead_letter", true}, {"error", error}});
    return finish(std::move(frame), TraceStatus::Fail, fmt::format("invalid frame dead-lettered: {}", error));
}

asio::awaitable<NodeOutcome> SinkNode::process(Frame frame, records::StepContext& ctx) const {
    const nlohmann::json& value = frame.value.get();
    if (value.is_object() && events::is_event_envelope(value)) co_return co_await deliver_event(std::move(frame), ctx);

    // The record's first read, when an earlier node made it, serves here
    // too; only a record of another shape is read again, as the flat form.
    const core::CanonicalMachineData* record = nullptr;
    std::optional<Result<core::CanonicalMachineData>> other_shape;
    if (const auto& read = frame.value.machine_record()) {
        record = &*read;
    } else {
        other_shape = core::CanonicalMachineData::from_flat_value(value, read.error());
        if (!*other_shape)
            co_return settle_invalid_frame(std::move(frame), other_shape->error().message, ctx.recorder);
        record = &**other_shape;
    }

    const auto names = sinks::sink_target_kind(selection_);
    if (ctx.recorder) {
        ctx.recorder->record_sink_effect(id_, kKind, {{"would_deliver_to", names}, {"record", value}});
        co_return finish(std::move(frame), TraceStatus::Ok, fmt::format("dry run: would deliver to {}", joined(names)));
    }

    SinkDelivered delivered{.failures = {}, .nothing_accepted = true};
    if (targets_ && !selection_.empty()) {
        // The record's acknowledgement: the frame's own when it carries one,
        // else the one the engine lends for this step. This node's part of
        // it, taken before the first wait, outlives a delivery cut off at
        // its bound (then asking for a retry); the queues and backlogs that
        // confirm later take parts of their own.
        const core::Ack* record_ack = frame.ack ? &*frame.ack : ctx.record_ack;
        std::optional<core::Ack> held = record_ack ? std::optional<core::Ack>(record_ack->add_part()) : std::nullopt;
        // A record with an acknowledgement is settled as stored only once
        // the push queue holds it.
        delivered = co_await targets_->deliver(sink_timeout_span(ctx.limits.sink_timeout_ms), frame.source,
                                               *record, selection_, held.has_value(), held ? &*held : nullptr);
        // The node's answer below speaks for the record from here on.
        if (held) held->settle(core::AckOutcome::Done);
    }
    if (!delivered.failures.empty()) {
        std::vector<std::string> texts;
        bool futile = true;
        for (const auto& failure : delivered.failures) {
            texts.push_back(fmt::format("{}: {}", failure.target, failure.error));
            futile = futile && failure.permanent;
        }
        // Offered again, a record every failed target refuses for good would
        // fail the same way forever: it fails (and is dead-lettered) instead.
        co_return finish(std::move(frame), TraceStatus::Fail, fmt::format("{}", fmt::join(texts, "; ")), !futile);
    }
    // A record that reached no target is not delivered: settling it as done
    // would lose it without a trace.
    if (delivered.nothing_accepted) {
        std::string why = selection_.empty()
                              ? std::string("no sink target selected; the record was not delivered")
                              : fmt::format("no sink target took the record: {} not configured", joined(names));
        co_return finish(std::move(frame), TraceStatus::Fail, std::move(why));
    }
    co_return finish(std::move(frame), TraceStatus::Ok, std::nullopt);
}

asio::awaitable<NodeOutcome> SinkNode::deliver_event(Frame frame, records::StepContext& ctx) const {
    auto event = events::read_business_event(frame.value.get());
    if (!event)
        co_return settle_invalid_frame(std::move(frame),
                                       fmt::format("not a valid business-event envelope: {}", event.error().message),
                                       ctx.recorder);
    if (auto valid = events::validate_event_envelope(*event); !valid)
        co_return settle_invalid_frame(std::move(frame), valid.error().message, ctx.recorder);

    const auto names = sinks::sink_target_kind(selection_);
    sinks::SinkKinds others = selection_;
    others.reset(sinks::SinkKind::hub);
    others.reset(sinks::SinkKind::storage);
    if (selection_.empty() || !others.empty()) {
        co_return finish(std::move(frame), TraceStatus::Fail,
                         fmt::format("event '{}' ({}) cannot go to sink {}: only `storage` (event history) and `hub` "
                                     "(live feed) carry business events; use an http node to deliver to another system",
                                     event->type, event->event_id, names.empty() ? "(none)" : joined(names)));
    }
    if (ctx.recorder) {
        ctx.recorder->record_sink_effect(id_, kKind, {{"would_deliver_to", names}, {"event", frame.value.get()}});
        co_return finish(std::move(frame), TraceStatus::Ok,
                         fmt::format("dry run: would deliver event {} to {}", event->type, joined(names)));
    }

    if (selection_.has(sinks::SinkKind::hub) && targets_) targets_->publish_event(frame.value.get());
    if (selection_.has(sinks::SinkKind::storage)) {
        const std::uint64_t limit_ms = ctx.limits.sink_timeout_ms;
        std::shared_ptr<const events::EventWriter> store = events_;
        if (!store) {
            auto history = events::event_store();
            if (!history)
                co_return finish(std::move(frame), TraceStatus::Fail,
                                 fmt::format("storage: event history insert failed: {}", history.error().chain()),
                                 true);
            store = std::move(*history);
        }
        auto answer = std::make_shared<StoreAnswer>(co_await asio::this_coro::executor, 1);
        auto job = [store, answer, stored = std::move(*event)] {
            answer->try_send(boost::system::error_code{}, insert_event(*store, stored));
        };
        if (targets_)
            targets_->run_blocking(std::move(job));
        else
            job();
        asio::steady_timer timer(co_await asio::this_coro::executor, core::steady_after(limit_ms));
        boost::system::error_code ec;
        auto first = co_await (answer->async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                               timer.async_wait(asio::use_awaitable));
        std::optional<std::string> failure;
        if (first.index() == 1 || ec)
            failure = fmt::format("storage: event history insert timed out after {}ms", limit_ms);
        else
            failure = std::get<0>(std::move(first));
        if (failure) co_return finish(std::move(frame), TraceStatus::Fail, std::move(failure), true);
    }
    co_return finish(std::move(frame), TraceStatus::Ok, std::nullopt);
}

}  // namespace kelm::pipeline::nodes::sink
