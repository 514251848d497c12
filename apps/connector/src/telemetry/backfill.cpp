// The backfill replay task, its checkpoint and its shared status.
#include "telemetry/backfill.hpp"

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "core/machine_record.hpp"
#include "core/module_logger.hpp"
#include "core/periodic_task.hpp"
#include "core/text.hpp"

namespace kelm::telemetry {

namespace {

// Everything one replay needs, held by its thread. The shared pointer keeps the queue alive until
// the replay is over, even if the caller lets go of it.
struct ReplayJob {
    BackfillWindow window;
    TelemetryStore store;
    std::shared_ptr<BackfillQueue> queue;
};

// The range of dates the status and the log can show; outside it a time
// has no text.
std::optional<std::string> time_text(std::int64_t ts_ms) {
    static const std::int64_t kMinMs = core::days_from_civil({-262144, 1, 1}) * 86'400'000;
    // The start of the day after the last date, less one millisecond, so that the whole last day
    // is included.
    static const std::int64_t kMaxMs = (core::days_from_civil({262143, 12, 31}) + 1) * 86'400'000 - 1;
    if (ts_ms < kMinMs || ts_ms > kMaxMs) return std::nullopt;
    return core::format_rfc3339_offset(core::Instant::from_unix_millis(ts_ms));
}

}  // namespace

// status_mu guards status and slot_mu guards task. sleep is set in the constructor, before a
// thread exists, and is read without a lock. run never takes slot_mu, which is why start and wait
// can join the thread while holding it.
struct Backfill::State {
    mutable std::shared_mutex status_mu;
    std::optional<BackfillStatus> status;
    std::mutex slot_mu;
    std::jthread task;
    BackfillSleep sleep;

    template <class F>
    void update(F&& f) {
        std::unique_lock lock(status_mu);
        if (status) f(*status);
    }

    void run(const ReplayJob& job, std::stop_token stop);
};

Result<std::int64_t> parse_timestamp_ms(std::string_view text) {
    auto t = core::parse_rfc3339_strict(core::trim_unicode(text));
    if (!t) return fail(fmt::format("'{}' is not an RFC 3339 timestamp", text));
    return t->unix_millis();
}

// The texts go in as written: "S", "E" and device "d7" give "backfill_cp2:S:E:d7". The same
// instant spelled differently makes another key, and the replay then starts from the beginning.
std::string backfill_checkpoint_key(const std::string& start, const std::string& end,
                                    const std::optional<std::string>& device_id) {
    std::string key = "backfill_cp2:" + start + ":" + end;
    if (device_id) key += ":" + *device_id;
    return key;
}

// Each round reads a chunk after the cursor, stores it in the queue and then moves the checkpoint.
// Exits on completion or error go through finish; exits on a stop request do not, and leave it to
// stop() to clear running.
void Backfill::State::run(const ReplayJob& job, std::stop_token stop) {
    auto log = core::module_logger("kelm_loom::backfill");
    const std::string base = backfill_checkpoint_key(job.window.start, job.window.end, job.window.device_id);
    // Counts this run only; a resumed replay starts again from 0.
    std::uint64_t replayed = 0;
    std::optional<std::string> error;

    auto finish = [&] {
        update([&](BackfillStatus& s) {
            s.running = false;
            s.replayed = replayed;
            s.error = error;
        });
    };
    // An unread checkpoint is not a missing one: starting over would send
    // the whole window again.
    auto checkpoint_failed = [&](const Error& e) {
        log->error("Backfill checkpoint read failed: {}; stopping (checkpoint kept)", e.message);
        error = e.message;
        finish();
    };
    TelemetryCursor cursor;
    auto ts = job.queue->get_meta(base + ":ts");
    if (!ts) return checkpoint_failed(ts.error());
    // Both halves are needed to resume. If either is absent, the cursor keeps its default and the
    // window is read from its start.
    if (*ts) {
        auto id = job.queue->get_meta(base + ":id");
        if (!id) return checkpoint_failed(id.error());
        if (*id) {
            cursor = TelemetryCursor{**ts, **id};
            log->info("Backfill resuming from checkpoint {}", time_text(cursor.ts_ms).value_or(""));
        }
    }
    auto range_failed = [&](const Error& e) {
        log->error("Backfill range query failed: {}; stopping (checkpoint kept)", e.message);
        error = e.message;
        finish();
    };

    for (;;) {
        // Exactly 20000 waiting records still let a chunk through, so one chunk of 500 can take
        // the depth to 20500.
        while (job.queue->depth() > kBackfillMaxDepth) {
            if (!sleep(std::chrono::seconds(1), stop)) return;
        }
        if (stop.stop_requested()) return;
        // start() does not check the window's texts, so a bad timestamp shows up here, as the
        // error in the status.
        auto from = parse_timestamp_ms(job.window.start);
        if (!from) return range_failed(from.error());
        auto to = parse_timestamp_ms(job.window.end);
        if (!to) return range_failed(to.error());
        auto chunk = job.store.range_after(*from, *to, cursor, job.window.device_id, kBackfillChunk);
        if (!chunk) return range_failed(chunk.error());
        // Reached when the rows fill the last chunk exactly: 1000 small rows give two chunks of
        // 500 and then an empty one. Also reached when a finished window is started again without
        // newer rows, since its checkpoint is kept.
        if (chunk->empty()) {
            log->info("Backfill complete: {} records replayed", replayed);
            return finish();
        }
        // Taken from the last row read, whether or not it decodes, so that unreadable rows cannot
        // hold the replay in place.
        const TelemetryCursor next{chunk->back().ts_ms, chunk->back().id};
        // A chunk of large records ends at its byte bound, not its count:
        // short, it is not yet the window's end.
        std::size_t chunk_bytes = 0;
        for (const auto& row : *chunk) chunk_bytes += row.data_json.size();
        // With 120 rows, a total at the bound leads to another query, while a smaller total means
        // the window is done. Guessing a cut wrongly costs just one empty query.
        const bool cut_by_bytes = chunk_bytes >= kMaxAnswerTextBytes;
        std::vector<core::CanonicalMachineData> records;
        records.reserve(chunk->size());
        for (const auto& row : *chunk) {
            auto record = core::decode_record_json(row.data_json);
            // A row that does not decode is left out and not counted in replayed; the rest of the
            // chunk goes on.
            if (!record) continue;
            record->metadata["backfill"] = nlohmann::json(true);
            records.push_back(std::move(*record));
        }
        for (;;) {
            if (stop.stop_requested()) return;
            // Passes a copy, because a blocked queue has stored nothing and the same records are
            // sent again a second later. Moving them would make the retry send an empty list.
            auto stored = job.queue->enqueue_push(records);
            if (stored) break;
            if (stored.error().blocked) {
                if (!sleep(std::chrono::seconds(1), stop)) return;
                continue;
            }
            log->error("Backfill could not persist a chunk: {}; stopping (checkpoint kept)", stored.error().message);
            error = stored.error().message;
            return finish();
        }
        // From here to the checkpoint there is no stop check, so a stop request does not separate
        // a stored chunk from its checkpoint. If the process dies in between, the chunk is
        // replayed again on resuming.
        replayed += records.size();
        cursor = next;
        // The row id first: a checkpoint left half written (new id, old
        // time) then only replays rows again. The other way round it could
        // name a later time with an earlier chunk's id, which may be higher
        // than ids the new chunk has not reached yet, and skip those rows.
        auto written = job.queue->set_meta(base + ":id", cursor.id);
        if (written) written = job.queue->set_meta(base + ":ts", cursor.ts_ms);
        // The next round uses the cursor in memory, so a failed write matters only to a later
        // resume, which repeats rows.
        if (!written) log->warn("Backfill checkpoint write failed: {} (replay continues)", written.error().message);
        update([&](BackfillStatus& s) {
            // A time without text leaves the previous checkpoint text in the status.
            if (auto text = time_text(cursor.ts_ms)) s.checkpoint = std::move(*text);
            s.replayed = replayed;
        });
        if (!cut_by_bytes && static_cast<std::int64_t>(chunk->size()) < kBackfillChunk) {
            log->info("Backfill complete: {} records replayed", replayed);
            return finish();
        }
        if (job.window.max_records_per_sec != 0) {
            // 500 rows at 1000 a second give a pause of 500 ms. The rows read are counted,
            // including those that did not decode, and the time spent reading and storing comes on
            // top.
            const auto pause = std::chrono::milliseconds(std::llround(
                static_cast<double>(chunk->size()) * 1000.0 / static_cast<double>(job.window.max_records_per_sec)));
            if (!sleep(pause, stop)) return;
        }
    }
}

Backfill::Backfill(BackfillSleep sleep) : state_(std::make_shared<State>()) {
    state_->sleep = sleep ? std::move(sleep) : BackfillSleep(core::sleep_unless_stopped);
}

Backfill::~Backfill() {
    stop();
}

void Backfill::start(const BackfillWindow& window, TelemetryStore store, std::shared_ptr<BackfillQueue> queue) {
    ReplayJob job{window, std::move(store), std::move(queue)};
    {
        // The test and the new status share one lock, so two callers cannot both find the replay
        // idle.
        std::unique_lock lock(state_->status_mu);
        if (state_->status && state_->status->running) {
            core::module_logger("kelm_loom::backfill")->warn("Backfill already running; ignoring new request");
            return;
        }
        state_->status = BackfillStatus{true, job.window.start, job.window.end, std::nullopt, 0, std::nullopt};
    }
    {
        std::lock_guard slot(state_->slot_mu);
        // A finished replay's thread only has its return left; wait for it
        // rather than stopping it.
        if (state_->task.joinable()) state_->task.join();
        // Said before the thread starts: a short replay could otherwise
        // report its completion first.
        core::module_logger("kelm_loom::backfill")->info("Backfill replay started");
        // A plain pointer is enough because the destructor joins the thread before state_ is
        // released.
        State* st = state_.get();
        state_->task = std::jthread([st, job = std::move(job)](std::stop_token stop) { st->run(job, stop); });
    }
}

void Backfill::stop() {
    std::jthread task;
    {
        std::lock_guard slot(state_->slot_mu);
        // Moved out so that the join below happens without slot_mu. A second stop finds an empty
        // slot and has nothing to join.
        task = std::move(state_->task);
    }
    if (task.joinable()) {
        task.request_stop();
        task.join();
    }
    // Locked only after the join: the thread takes status_mu for its own updates, and holding it
    // while joining could block both for good.
    std::unique_lock lock(state_->status_mu);
    if (state_->status) state_->status->running = false;
}

void Backfill::wait() {
    std::lock_guard slot(state_->slot_mu);
    // Does not request a stop, and returns at once when no task is in the slot.
    if (state_->task.joinable()) state_->task.join();
}

std::optional<BackfillStatus> Backfill::status() const {
    std::shared_lock lock(state_->status_mu);
    return state_->status;
}

}  // namespace kelm::telemetry
