/*
 * Settles the business day, reads both sides for it, compares them by key, then stores the report
 * and emits it as the new record. Read problems travel as a `SideRead` failure kind, which
 * fail_reconcile_step turns into a final failure for bad data or a retry for storage trouble.
 * Ledger reads and the store call run as jobs on the blocking pool when one is given, and the
 * coroutine waits for them. The alert is sent after the report is stored, because its text uses
 * the stored report. In a dry run the recorder takes the place of both the store call and the
 * alert.
 */
#include "nodes/reconcile/reconcile_node.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/alert.hpp"
#include "core/instant.hpp"
#include "core/text.hpp"
#include "flow/model/trace_status.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/on_pool.hpp"
#include "flow/records/trace_step.hpp"
#include "flow/values/amount.hpp"
#include "flow/values/business_days.hpp"
#include "flow/values/record_path.hpp"
#include "flow/values/text_form.hpp"

namespace kelm::pipeline::nodes::reconcile {

namespace {

namespace asio = boost::asio;
namespace recon = kelm::pipeline::reconcile;
using Failure = SideRead::Failure;

constexpr std::string_view kKind = "reconcile";
constexpr std::string_view kDryRunNote = "a dry run stores no report and sends no alert";

// Storage trouble may pass, so it gives Retry; other kinds give Fail, since the same record would
// fail again. The trace step is added first because the message and the trace are moved into the
// outcome.
records::NodeOutcome fail_reconcile_step(records::Frame frame, std::string_view id, std::string message, Failure kind) {
    records::trace_node_step(frame, id, kKind, "out", model::TraceStatus::Fail, message);
    if (kind == Failure::storage) return records::outcome::Retry{std::move(message), std::move(frame.trace)};
    return records::outcome::Fail{std::move(message), std::move(frame.trace)};
}

// The day before a `YYYY-MM-DD` text.
std::string day_before(const std::string& day) {
    // Reads fixed positions, so the text must already have the `YYYY-MM-DD` shape. Going through a
    // day count handles month and year ends: 2026-03-01 becomes 2026-02-28.
    const core::CivilDate date{std::stoll(day.substr(0, 4)), static_cast<unsigned>(std::stoul(day.substr(5, 2))),
                               static_cast<unsigned>(std::stoul(day.substr(8, 2)))};
    const auto prev = core::civil_from_days(core::days_from_civil(date) - 1);
    return fmt::format("{:04}-{:02}-{:02}", prev.year, prev.month, prev.day);
}

// What the store task came to: the stored report, or why not.
struct Stored {
    // Unset means success. The stored report itself comes back through the job's reference to
    // `report`, not through this struct.
    std::optional<std::string> error;
};

}  // namespace

// All or nothing: the first bad element fails the whole side. An empty array is valid and gives no
// rows, and elements with equal keys each keep their own row.
SideRead read_record_side(const RecordSide& side, std::string_view label, const nlohmann::json& record) {
    SideRead read;
    // Clears the rows gathered so far, so a failed read never hands on a partial side.
    const auto data_failure = [&](std::string message) {
        read.rows.clear();
        read.failure = Failure::data;
        read.message = fmt::format("reconcile {} side: {}", label, message);
        return read;
    };
    const auto* array = values::value_at_path(record, side.from);
    if (array == nullptr || !array->is_array())
        return data_failure(fmt::format("`{}` is missing or not an array in the record", side.from));
    // Counts from zero for the messages: a bad key in the third element of `rows` is reported as
    // `rows.2.ref` when the key path is `ref`.
    std::size_t i = 0;
    for (const auto& element : *array) {
        const auto* key_value = values::value_at_path(element, side.key);
        // Declared outside the condition because `trimmed` is a view and needs this text to stay
        // alive until the row is built.
        std::optional<std::string> key;
        if (key_value != nullptr) key = values::scalar_to_text(*key_value);
        const std::string_view trimmed = key ? core::trim_unicode(*key) : std::string_view();
        if (trimmed.empty())
            return data_failure(fmt::format("`{}.{}.{}` is missing, empty or not a scalar", side.from, i, side.key));
        // Stays unset when the side names no amount path. When it names one, an element without a
        // usable amount is an error rather than a zero.
        std::optional<std::int64_t> amount;
        if (side.amount) {
            const auto* value = values::value_at_path(element, *side.amount);
            if (value != nullptr) amount = values::amount_to_micro(*value);
            if (!amount)
                return data_failure(fmt::format("`{}.{}.{}` is missing or not a number", side.from, i, *side.amount));
        }
        read.rows.push_back(recon::SideRow{std::string(trimmed), amount});
        ++i;
    }
    return read;
}

// A record side has no ledger to open cases against and is skipped, so the result holds from zero
// to two entries.
std::vector<recon::CaseSide> case_sides(const PreparedReconcileSettings& settings) {
    std::vector<recon::CaseSide> sides;
    for (const auto* side : {&settings.left, &settings.right}) {
        if (const auto* ledger = std::get_if<LedgerSide>(&side->side))
            sides.push_back(recon::CaseSide{ledger->ledger, ledger->side, side->label});
    }
    return sides;
}

ReconcileNode::ReconcileNode(ReconcileNodeSpec spec, PreparedReconcileSettings settings, ReconcileServices services)
    : spec_(std::move(spec)), settings_(std::move(settings)), services_(std::move(services)) {}

// `side` and `record` are references, so the caller must keep both alive until the read completes;
// process does so by awaiting at once. `day` is taken by value because it is moved into the job.
asio::awaitable<SideRead> ReconcileNode::read_side(const CheckedSide& side, std::string day,
                                                   const nlohmann::json& record) const {
    // The day is not applied to a record side: the rows in the array are taken as they are.
    if (const auto* rows = std::get_if<RecordSide>(&side.side)) co_return read_record_side(*rows, side.label, record);
    const auto& ledger = std::get<LedgerSide>(side.side);
    SideRead read;
    // Checked after the record case, so a node with two record sides can finish a dry run without
    // a store.
    if (!services_.store) {
        read.failure = Failure::storage;
        read.message = "reconcile ledger read failed: " + services_.store.error().chain();
        co_return read;
    }
    // The job holds its own store pointer, ledger side and day, and so depends on no local of this
    // coroutine.
    const auto job = [store = *services_.store, ledger, day = std::move(day)] {
        return store->side_amounts(ledger.ledger, ledger.side, day);
    };
    // Two layers: the optional is empty until the job has returned, and the Result inside tells
    // whether the store could read.
    std::optional<Result<std::vector<recon::SideRow>>> rows;
    try {
        if (services_.blocking) {
            rows = co_await records::on_pool(services_.blocking, job);
        } else {
            rows = job();
        }
    } catch (const std::exception& e) {
        // An exception from the job or the pool counts as storage trouble, so the step is retried.
        read.failure = Failure::storage;
        read.message = fmt::format("reconcile read task failed: {}", e.what());
        co_return read;
    }
    if (!*rows) {
        read.failure = Failure::storage;
        read.message = "reconcile ledger read failed: " + rows->error().chain();
        co_return read;
    }
    read.rows = std::move(**rows);
    co_return read;
}

// The numbered steps run in order, and a failure in one returns at once. Up to the store call
// nothing outside the frame is written.
asio::awaitable<records::NodeOutcome> ReconcileNode::process(records::Frame frame, records::StepContext& ctx) const {
    const nlohmann::json& record = frame.value.get();

    // 1. The business day.
    std::string day;
    // A `day` template takes precedence over the schedule. A placeholder it cannot fill is a data
    // failure and does not fall back to the dates below.
    if (settings_.day) {
        auto text = settings_.day->render(record);
        if (!text) {
            co_return fail_reconcile_step(
                std::move(frame), spec_.id,
                fmt::format("reconcile day: `${{{}}}` is missing or not a scalar in the record", text.error().path),
                Failure::data);
        }
        auto in_zone = values::day_in_zone(*text, settings_.zone);
        if (!in_zone)
            co_return fail_reconcile_step(std::move(frame), spec_.id, "reconcile day: " + in_zone.error().chain(),
                                          Failure::data);
        day = std::move(*in_zone);
    } else if (const auto* previous = values::value_at_path(record, "_schedule.previous_date");
               previous != nullptr && previous->is_string()) {
        // A scheduled date that is present as text but cannot be read fails the step; one that is
        // absent or not text falls through to yesterday.
        auto in_zone = values::day_in_zone(previous->get<std::string>(), settings_.zone);
        if (!in_zone)
            co_return fail_reconcile_step(std::move(frame), spec_.id, "reconcile day: " + in_zone.error().chain(),
                                          Failure::data);
        day = std::move(*in_zone);
    } else {
        // Yesterday is counted in the configured zone: if it is already 2026-11-01 there, the day
        // is 2026-10-31, whatever the date is in UTC.
        day = day_before(values::today_in_zone(settings_.zone));
    }

    // 2. Both sides, always both; data failures before storage failures.
    SideRead left = co_await read_side(settings_.left, day, record);
    SideRead right = co_await read_side(settings_.right, day, record);
    // If the left side fails on storage and the right side on data, the step fails with the right
    // side's message: a retry could not mend the record. Within one kind the left side is reported
    // first.
    for (auto kind : {Failure::data, Failure::storage}) {
        for (auto* side : {&left, &right}) {
            if (side->failure == kind)
                co_return fail_reconcile_step(std::move(frame), spec_.id, std::move(side->message), kind);
        }
    }

    // 3-6. Index, compare, list.
    const auto left_index = recon::index_side_rows(left.rows, spec_.ignore_case);
    // Both indexes use the same case rule, or keys that should meet would not. They are named
    // locals because compare_sides receives their addresses.
    const auto right_index = recon::index_side_rows(right.rows, spec_.ignore_case);
    auto report = recon::compare_sides({settings_.left.label, &left_index}, {settings_.right.label, &right_index},
                                       settings_.tolerance_micro, settings_.max_exceptions);
    report.name = spec_.name;
    report.day = day;
    // Converted back from millionths, so the report shows the tolerance that was applied: 10000
    // gives 0.01, while a setting of 0.0000004 was rounded to 0 and shows as 0.
    report.tolerance = static_cast<double>(settings_.tolerance_micro) / 1e6;

    // 7-8. Store (or not, in a dry run) and the side effects.
    if (ctx.recorder != nullptr) {
        // Set here because no store call follows to hand back a stored report.
        report.created_at = core::format_rfc3339_seconds(core::Instant::now());
        ctx.recorder->record_sink_effect(spec_.id, kKind,
                                         nlohmann::json{{"name", report.name},
                                                        {"day", report.day},
                                                        {"headline", recon::reconcile_headline(report)},
                                                        {"exceptions", report.exception_total()},
                                                        {"note", kDryRunNote}});
    } else {
        // Needed although read_side checks the store too: two record sides get this far without
        // touching it.
        if (!services_.store) {
            co_return fail_reconcile_step(std::move(frame), spec_.id,
                                          "reconcile report not stored: " + services_.store.error().chain(),
                                          Failure::storage);
        }
        // Asked before the job is built, so the job carries a plain bool and the switch is not
        // called on the pool.
        const bool auto_clear = services_.auto_clear ? services_.auto_clear() : true;
        // The store opens the report's cases itself and keeps the report
        // whatever becomes of them.
        auto job = [store = *services_.store, sides = case_sides(settings_), auto_clear,
                    tolerance = settings_.tolerance_micro, &report]() -> Stored {
            // `report` is captured by reference, so it must outlive the job; the coroutine holds
            // it while it waits. It is replaced on success alone, and from then on the values in
            // use, such as `id`, are those the store returned.
            auto stored = store->store_report(report, tolerance, sides, auto_clear);
            if (!stored) return Stored{stored.error().chain()};
            report = std::move(*stored);
            return Stored{};
        };
        std::optional<Stored> stored;
        std::optional<std::string> task_failure;
        try {
            if (services_.blocking) {
                stored = co_await records::on_pool(services_.blocking, std::move(job));
            } else {
                stored = job();
            }
        } catch (const std::exception& e) {
            task_failure = e.what();
        }
        // Both ways to fail, a thrown exception and an error from the store, lead to a retry.
        // After the first check `stored` is known to hold a value.
        if (task_failure)
            co_return fail_reconcile_step(std::move(frame), spec_.id, "reconcile store task failed: " + *task_failure,
                                          Failure::storage);
        if (stored->error)
            co_return fail_reconcile_step(std::move(frame), spec_.id, "reconcile report not stored: " + *stored->error,
                                          Failure::storage);
        // Reached after a successful store and outside a dry run, so the alert can name the stored
        // report by its id.
        if (spec_.alert && !report.ok) {
            auto alert = core::Alert::make("warning", "reconcile", recon::reconcile_headline(report),
                                           recon::reconcile_report_text(report));
            alert.details.emplace_back("report", fmt::format("#{} {} {}", report.id, report.name, report.day));
            alert.details.emplace_back("exceptions", std::to_string(report.exception_total()));
            alert.value = static_cast<double>(report.exception_total());
            // Delivery is not waited for and its result not looked at.
            // Named first: GCC mishandles temporaries inside a co_await
            // expression's full expression.
            const auto executor = co_await asio::this_coro::executor;
            // The handler owns the alert, since it may run after this coroutine has ended.
            auto send = [shared = std::make_shared<core::Alert>(std::move(alert))] {
                core::send_alert_detached(*shared);
            };
            asio::post(executor, std::move(send));
        }
    }

    // 9. Emit.
    const std::string headline = recon::reconcile_headline(report);
    // With `always`, a report without exceptions is emitted too; otherwise a report that is ok
    // ends in the Drop below.
    if (spec_.emit == ReconcileEmit::always || !report.ok) {
        nlohmann::json out = recon::report_record(report);
        if (record.is_object()) {
            if (const auto schedule = record.find("_schedule"); schedule != record.end()) out["_schedule"] = *schedule;
        }
        // Replaces the whole record, which is why `_schedule` was copied over first. `record`
        // refers to the old value and must not be read after this.
        frame.value.set(std::move(out));
        records::trace_node_step(frame, spec_.id, kKind, "out", model::TraceStatus::Ok, headline);
        std::vector<records::Frame> frames;
        frames.push_back(std::move(frame));
        co_return records::outcome::Continue{std::move(frames)};
    }
    // Kept whether or not the frame is traced: the stop must show.
    frame.trace.push_back(records::TraceEntry{spec_.id, std::string(kKind), "out", model::TraceStatus::Drop,
                                              core::Instant::now(),
                                              fmt::format("{}; nothing emitted (emit: exceptions)", headline)});
    co_return records::outcome::Drop{std::move(frame.trace)};
}

}  // namespace kelm::pipeline::nodes::reconcile
