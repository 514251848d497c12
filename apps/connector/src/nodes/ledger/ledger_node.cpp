/*
 * Turns each record into a ledger posting, stores it and lets the frame go on. The values are read
 * first, and a record that cannot be read ends or passes by `on_missing` without touching the
 * store. A dry run then only notes the posting, and otherwise the write runs on the pool or in
 * place. Store trouble is answered with a retry, unreadable values never are, and each way out
 * leaves a trace step on the frame.
 */
#include "nodes/ledger/ledger_node.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "flow/model/trace_status.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/on_pool.hpp"
#include "flow/records/trace_step.hpp"
#include "flow/values/amount.hpp"
#include "flow/values/business_days.hpp"
#include "flow/values/record_path.hpp"

namespace kelm::pipeline::nodes::ledger {

namespace {

namespace asio = boost::asio;
using reconcile_store::LedgerPosting;

constexpr std::string_view kKind = "ledger";
constexpr std::string_view kDryRunNote = "a dry run records nothing";

// The trace step is written while the frame is still held here, then the frame is moved into the
// vector; building the vector from a braced list would need a copy.
records::NodeOutcome passed(records::Frame frame, std::string_view id, std::optional<std::string> message = {}) {
    records::trace_node_step(frame, id, kKind, "out", model::TraceStatus::Ok, std::move(message));
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    return records::outcome::Continue{std::move(out)};
}

// Only the trace travels with a retry, not the frame's value. The message is copied into the trace
// step first because the outcome then takes it over.
records::NodeOutcome retry(records::Frame frame, std::string_view id, std::string message) {
    records::trace_node_step(frame, id, kKind, "out", model::TraceStatus::Fail, message);
    return records::outcome::Retry{std::move(message), std::move(frame.trace)};
}

// Doubled braces are fmt's escape for a literal one: "key" with "order.id" gives "ledger key:
// `${order.id}` is missing or not a scalar in the record".
std::string missing_placeholder(std::string_view what, std::string_view path) {
    return fmt::format("ledger {}: `${{{}}}` is missing or not a scalar in the record", what, path);
}

// The posting of one record, or why a value could not be read.
struct Reading {
    // Empty exactly when `missing` holds a reason; process() looks at `missing` only in that case.
    std::optional<LedgerPosting> posting;
    std::string missing;
};

}  // namespace

LedgerNode::LedgerNode(LedgerNodeSpec spec, PreparedLedgerSettings settings,
                       Result<std::shared_ptr<reconcile_store::ReconcileStore>> store,
                       boost::asio::any_io_executor blocking)
    : spec_(std::move(spec)), settings_(std::move(settings)), store_(std::move(store)), blocking_(std::move(blocking)) {
    // Reads `spec_`, since the parameter has already been moved from. A blank amount leaves the
    // path unset, and postings then carry no amount.
    if (spec_.amount && !core::trim_unicode(*spec_.amount).empty()) amount_path_ = *spec_.amount;
}

asio::awaitable<records::NodeOutcome> LedgerNode::process(records::Frame frame, records::StepContext& ctx) const {
    const nlohmann::json& record = frame.value.get();
    // Must finish before the frame is moved, as it works on the record taken from it. Key, day and
    // amount are tried in that order, and the first one that cannot be read is the one reported.
    const auto read = [&]() -> Reading {
        auto key = settings_.key.render(record);
        if (!key) return {std::nullopt, missing_placeholder("key", key.error().path)};
        std::string day;
        if (!settings_.day) {
            day = values::today_in_zone(settings_.zone);
        } else {
            // The rendered text still has to be turned into a day in the node's zone, so a
            // placeholder that is present can fail here too.
            auto text = settings_.day->render(record);
            if (!text) return {std::nullopt, missing_placeholder("day", text.error().path)};
            auto in_zone = values::day_in_zone(*text, settings_.zone);
            if (!in_zone) return {std::nullopt, "ledger day: " + in_zone.error().chain()};
            day = std::move(*in_zone);
        }
        std::optional<std::int64_t> amount;
        if (amount_path_) {
            const auto* value = values::value_at_path(record, *amount_path_);
            // A path that leads nowhere and a value that does not convert both leave `amount`
            // empty, and so share one message.
            if (value != nullptr) amount = values::amount_to_micro(*value);
            if (!amount)
                return {std::nullopt,
                        fmt::format("ledger amount: `{}` is missing or not a number in the record", *amount_path_)};
        }
        std::optional<std::string> reference;
        if (settings_.reference) {
            // Unlike the values above, a reference that cannot be rendered is just left out; the
            // record is tallied all the same.
            if (auto text = settings_.reference->render(record)) reference = std::move(*text);
        }
        return {LedgerPosting{spec_.ledger, spec_.side, std::move(*key), std::move(day), amount, std::move(reference),
                              settings_.retention_days},
                {}};
    };
    Reading reading = read();
    if (!reading.posting) {
        if (spec_.on_missing == OnMissing::pass)
            co_return passed(std::move(frame), spec_.id, fmt::format("{}; passed untallied", reading.missing));
        // Traced before the text and the trace are moved into the outcome.
        records::trace_node_step(frame, spec_.id, kKind, "out", model::TraceStatus::Fail, reading.missing);
        co_return records::outcome::Fail{std::move(reading.missing), std::move(frame.trace)};
    }
    auto& posting = *reading.posting;

    // Comes after the reading, so a dry run still reports missing values, and before the store is
    // looked at, so it passes even when the store could not be had.
    if (ctx.recorder != nullptr) {
        ctx.recorder->record_sink_effect(
            spec_.id, kKind,
            nlohmann::json{
                {"ledger", posting.ledger},
                {"side", posting.side},
                {"key", posting.key},
                {"day", posting.day},
                {"amount", posting.amount_micro ? nlohmann::json(values::micro_to_text(*posting.amount_micro))
                                                : nlohmann::json(nullptr)},
                {"note", kDryRunNote}});
        co_return passed(std::move(frame), spec_.id);
    }
    if (!store_) co_return retry(std::move(frame), spec_.id, "ledger write failed: " + store_.error().chain());

    // The job holds its own share of the store and its own posting, so it needs nothing from
    // `reading`, whose posting is moved from after this line. An empty result means the row was
    // written; a text is the store's error.
    const auto job = [store = *store_, posting = std::move(posting)]() -> std::optional<std::string> {
        auto written = store->post_entry(posting);
        if (!written) return written.error().chain();
        return std::nullopt;
    };
    // An error the store returns and an exception thrown on the way are kept apart, so that the
    // retry message can tell "ledger write failed" from "ledger write task failed".
    std::optional<std::string> failure;
    std::optional<std::string> task_failure;
    try {
        // Not a conditional expression: GCC evaluates a co_await in one
        // branch of `?:` wrongly.
        if (blocking_) {
            failure = co_await records::on_pool(blocking_, job);
        } else {
            failure = job();
        }
    } catch (const std::exception& e) {
        task_failure = e.what();
    }
    if (task_failure) co_return retry(std::move(frame), spec_.id, "ledger write task failed: " + *task_failure);
    if (failure) co_return retry(std::move(frame), spec_.id, "ledger write failed: " + *failure);
    co_return passed(std::move(frame), spec_.id);
}

}  // namespace kelm::pipeline::nodes::ledger
