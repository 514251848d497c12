/*
 * Runs jobs and status requests against the printers' workers and records what became of them.
 * submit sends a job through dispatch_job, where plan_job turns it into the printer's own names
 * and the worker prints it; the result is then counted, logged and handed to line assurance.
 * Entries are shared, so a job keeps using its entry when the printer is replaced or removed
 * meanwhile. The printer map, the assurance engine and the published registry each have their own
 * lock, and none of them is held across a co_await.
 */
#include "printer/registry/printer_registry.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/blocking_call.hpp"
#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "printer/printer_checks.hpp"
#include "printer/proto/zebra_options.hpp"

namespace kelm::printer {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> registry_log() {
    static const auto log = core::module_logger("kelm_loom::printer::registry");
    return log;
}

PrinterError printer_error(PrinterErrorKind kind, std::string message) {
    return PrinterError{kind, std::move(message)};
}

std::string now_text() {
    return job_log_time(core::Instant::now());
}

// Runs `work` on the blocking pool and waits; an exception is the task's
// own failure, reported apart from the work's result.
template <class R>
asio::awaitable<std::optional<R>> on_pool(asio::any_io_executor pool, std::function<R()> work,
                                          std::string* task_error) {
    // The empty optional stands for an exception, so a caller sees two layers: no value when the
    // task threw, and otherwise the work's own result, which may itself be an error. task_error
    // must outlive the wait; callers keep it in their own frame.
    try {
        co_return co_await core::call_blocking(std::move(pool), std::move(work));
    } catch (const std::exception& e) {
        *task_error = e.what();
    }
    co_return std::nullopt;
}

// Caps the value at 9223372036854 ms, the most that still fits a signed 64-bit count once
// converted to nanoseconds. A larger setting would overflow there and could turn into a time in
// the past.
std::chrono::milliseconds as_duration(std::uint64_t ms) {
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max() / 1000000)));
}

// What the printer's worker made of a job, or why it never reached it.
struct Dispatched {
    // An error until a branch sets it, and no confirmation until a worker has answered the job.
    PrinterResult<std::vector<std::string>> outcome = std::unexpected(PrinterError{});
    driver::ConfirmLevel confirmation = driver::ConfirmLevel::none;
};

// Refuses a job the printer cannot take, skips one that maps to nothing,
// and otherwise hands the planned job to the printer's worker.
asio::awaitable<Dispatched> dispatch_job(std::optional<PrinterEntryRef> entry, const std::string& id,
                                         const JobRequest& job, const JobContext& context) {
    Dispatched out;
    if (!entry) {
        out.outcome = std::unexpected(printer_error(PrinterErrorKind::unavailable, fmt::format("no printer '{}'", id)));
        co_return out;
    }
    // A disabled printer has a worker like the others; this check is what keeps jobs from it.
    if (!(*entry)->config.enabled) {
        out.outcome =
            std::unexpected(printer_error(PrinterErrorKind::unavailable, fmt::format("printer '{}' is disabled", id)));
        co_return out;
    }
    // An empty request is the caller's mistake and fails. A request that becomes empty only
    // through the printer's mapping, further down, counts as ok.
    if (!job.message && job.fields.empty() && !job.counter) {
        out.outcome = std::unexpected(printer_error(PrinterErrorKind::invalid, "job has no message, fields or counter"));
        co_return out;
    }
    auto plan = plan_job((*entry)->config, job);
    if (!plan) {
        out.outcome = std::unexpected(std::move(plan.error()));
        co_return out;
    }
    // Reached, for example, when no field of the job is in the printer's field map. The job
    // succeeds with this note as its only step, and its confirmation stays none because nothing
    // was sent.
    if (!plan->message && plan->fields.empty() && std::holds_alternative<std::monostate>(plan->counter)) {
        out.outcome = std::vector<std::string>{"nothing mapped for this printer; not contacted"};
        co_return out;
    }
    // A timeout given by the caller replaces the computed limit, even when it is shorter.
    const auto deadline = context.timeout ? *context.timeout : as_duration(job_deadline_ms((*entry)->config));
    worker::WorkerRequest request = std::move(*plan);
    auto answer = co_await worker::call((*entry)->worker, std::move(request), deadline);
    if (!answer) {
        out.outcome = std::unexpected(std::move(answer.error()));
    } else if (auto* done = std::get_if<worker::JobAnswer>(&*answer)) {
        out.outcome = std::move(done->steps);
        // The level is fixed by the printer's driver when its entry is made, not measured per job.
        // It is granted only once the worker has answered the job.
        out.confirmation = (*entry)->confirms;
    } else {
        out.outcome = std::unexpected(printer_error(PrinterErrorKind::transport, "worker answered the wrong request"));
    }
    co_return out;
}

// The words a job is recorded with.
struct JobSummary {
    std::string status;
    std::string detail;
    std::uint64_t duration_ms = 0;
};

// A failed job takes its status from the error's kind, and a good one is ok with its steps joined:
// two steps a and b give the detail "a; b". The time runs from the start of submit, so waiting for
// the worker is part of it.
JobSummary summarise(const Dispatched& sent, std::chrono::steady_clock::time_point started) {
    JobSummary out;
    const auto elapsed = std::chrono::steady_clock::now() - started;
    out.duration_ms =
        elapsed.count() < 0
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (sent.outcome) {
        out.status = "ok";
        for (const auto& step : *sent.outcome) out.detail += (out.detail.empty() ? "" : "; ") + step;
    } else {
        out.status = std::string(link::status_word(sent.outcome.error().kind));
        out.detail = sent.outcome.error().message;
    }
    return out;
}

// How a printed job of a printer with verification gets verified: by the
// printer's own confirmation, or by a scan of its code within the window.
// A job without a code to scan stays unplanned.
VerifyPlan plan_verification(const VerifyOptions& verify, driver::ConfirmLevel confirmation,
                             const std::optional<std::string>& code) {
    // The plan starts with the state none and keeps it when a scan is wanted but the code is
    // absent or only white space.
    VerifyPlan plan;
    if (verify.method == VerifyMethod::printer) {
        plan.method = "printer";
        // Only the level printed proves a label. An acked job, for instance, is unverified at once
        // with the reason not_confirmed, and no scan is awaited.
        if (confirmation == driver::ConfirmLevel::printed) {
            plan.state = "verified";
            plan.verify_at = now_text();
        } else {
            plan.state = "unverified";
            plan.reason = "not_confirmed";
        }
    } else if (code && !core::trim_unicode(*code).empty()) {
        plan.state = "pending";
        plan.method = "scan";
        const auto window = as_duration(verify.window_ms);
        // The end of the window is kept twice: as wall-clock text for the job log, and as a
        // monotonic instant for matching scans, which a change of the system clock cannot move.
        plan.deadline = job_log_time(core::Instant::from_unix_millis(core::Instant::now().unix_millis() + window.count()));
        plan.deadline_at = std::chrono::steady_clock::now() + window;
    }
    return plan;
}

// Copies what the job asked for beside what became of it. The message, counter and fields are
// those of the request, before plan_job maps them to the printer's names.
JobLogEntry job_log_row(const std::string& id, const JobRequest& job, const JobContext& context,
                        const JobSummary& summary, const std::optional<std::string>& line,
                        driver::ConfirmLevel confirmation, const VerifyPlan& plan) {
    JobLogEntry row;
    row.printer_id = id;
    row.invocation_id = context.invocation_id;
    row.source = context.source;
    row.message = job.message;
    row.counter = job.counter;
    row.fields = job.fields;
    row.mask = context.mask;
    row.status = summary.status;
    row.detail = summary.detail;
    row.duration_ms = summary.duration_ms;
    row.line = line;
    row.order_ref = context.order;
    row.batch = context.batch;
    row.lot = context.lot;
    row.product = context.product;
    row.code = context.code;
    row.confirmation = confirmation;
    row.verify_state = plan.state;
    row.verify_reason = plan.reason;
    row.verify_method = plan.method;
    row.verify_deadline = plan.deadline;
    row.verify_at = plan.verify_at;
    return row;
}

// The one published registry of the process. Readers share the lock and leave with their own
// reference, so a registry that has been replaced lives on until its last user is done.
std::shared_mutex slot_mu;
std::shared_ptr<PrinterRegistry> slot;

}  // namespace

std::optional<LastJob> PrinterEntry::last_job() const {
    std::lock_guard lock(last_mu_);
    return last_;
}

// The three texts of a last job change together under the lock, so a reader never sees the time of
// one job with the status of another.
void PrinterEntry::set_last_job(LastJob job) {
    std::lock_guard lock(last_mu_);
    last_ = std::move(job);
}

// The counters are read one after another while jobs may be finishing, so a snapshot is not one
// exact instant: jobs_ok can already count a job that last_job does not show yet.
PrinterSnapshot printer_snapshot(const PrinterEntry& entry) {
    return PrinterSnapshot{entry.config,    entry.origin,         entry.connected->load(),
                           entry.confirms,  entry.jobs_ok.load(), entry.jobs_failed.load(),
                           entry.last_job()};
}

namespace {

// Each printer id's turn at its device, shared by the worker serving it and
// the one replacing it.
std::shared_ptr<const pipeline::node_env::AsyncSemaphore> printer_turn(const std::string& id) {
    static pipeline::node_env::NamedTurns turns;
    return turns.turn(id);
}

}  // namespace

// Makes a running entry but does not register it; the caller puts it in the registry. The
// definition is checked before the driver is made, and a failure in either leaves no worker
// behind.
Result<PrinterEntryRef> start_printer_worker(const asio::any_io_executor& executor, const DriverFactory& drivers,
                                             const PrinterConfig& config, PrinterOrigin origin) {
    if (auto checked = validate_printer_config(config); !checked) return fail(std::move(checked.error()));
    auto driver = drivers(config);
    if (!driver) return fail(std::move(driver.error()));
    worker::WorkerOptions settings;
    settings.transport = config.transport;
    // The setting is unsigned and the duration signed, so a value beyond the signed range is
    // capped and does not become negative.
    settings.connect_timeout = std::chrono::milliseconds(
        std::min<std::uint64_t>(config.connect_timeout_ms, std::numeric_limits<std::int64_t>::max()));
    settings.io_timeout =
        std::chrono::milliseconds(std::min<std::uint64_t>(config.timeout_ms, std::numeric_limits<std::int64_t>::max()));
    settings.driver = *driver;
    settings.turn = printer_turn(config.id);
    auto entry = std::make_shared<PrinterEntry>();
    entry->config = config;
    entry->confirms = (*driver)->confirm_level();
    // The flag is shared with the worker, which is how a snapshot sees the connection. It must be
    // taken before settings is moved into start_worker.
    entry->connected = settings.connected;
    entry->origin = origin;
    entry->worker = worker::start_worker(executor, std::move(settings));
    return entry;
}

// Stops at the largest value where plain arithmetic would wrap, since a wrapped deadline would
// turn a huge configured timeout into a very short one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Grows with the printer's own timeouts: with timeout_ms 3000 and connect_timeout_ms 5000 it is
// 24000 + 10000 + 2000 = 36000 ms.
std::uint64_t base_deadline_ms(const PrinterConfig& c) {
    return saturating_add(saturating_add(saturating_mul(8, c.timeout_ms), saturating_mul(2, c.connect_timeout_ms)),
                          2000);
}

// For a zebra printer with confirm on, a base of 36000 ms and the default confirm_timeout_ms of
// 30000 give 66000 ms.
std::uint64_t job_deadline_ms(const PrinterConfig& c) {
    // A job that polls until the labels are printed may use the whole
    // confirmation limit on top of its exchanges; without it the caller
    // would time out while the job is already in the printer.
    if (const auto* zebra = std::get_if<proto::ZebraOptions>(&c.protocol); zebra && zebra->confirm)
        return saturating_add(base_deadline_ms(c), zebra->confirm_timeout_ms);
    return base_deadline_ms(c);
}

namespace {
// Folds only the letters A to Z by adding 32 and leaves other bytes as they are, so the result
// does not depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}
}  // namespace

// Turns a job into the printer's own names without contacting it. An empty map passes names
// through unchanged, while a filled one acts as a list of what is allowed: an unknown message is
// refused, but an unknown field is dropped, so one job can serve printers that show different
// fields.
PrinterResult<driver::JobPlan> plan_job(const PrinterConfig& config, const JobRequest& job) {
    driver::JobPlan plan;
    if (job.message) {
        if (config.messages.empty()) {
            plan.message = *job.message;
        } else if (auto it = config.messages.find(*job.message); it != config.messages.end()) {
            // A message mapped to an empty text is left out of the plan: the printer knows the
            // name but has nothing to select for it.
            if (!it->second.empty()) plan.message = it->second;
        } else {
            std::string known;
            for (const auto& [name, _] : config.messages) known += (known.empty() ? "" : ", ") + name;
            return link::printer_fail(PrinterErrorKind::invalid,
                                      fmt::format("printer '{}' has no message mapped for '{}' (messages: {})",
                                                  config.id, *job.message, known));
        }
    }
    for (const auto& [name, value] : job.fields) {
        if (config.fields.empty()) {
            plan.fields.emplace_back(name, value);
        } else if (auto it = config.fields.find(name); it != config.fields.end()) {
            plan.fields.emplace_back(it->second, value);
        }
    }
    // Sorting puts equal native names side by side, so the loop below needs to compare neighbours
    // only. If lot and batch both map to F1, the job is refused, as one value would overwrite the
    // other.
    std::ranges::stable_sort(plan.fields, {}, &std::pair<std::string, std::string>::first);
    for (std::size_t i = 1; i < plan.fields.size(); ++i)
        if (plan.fields[i].first == plan.fields[i - 1].first)
            return link::printer_fail(
                PrinterErrorKind::invalid,
                fmt::format("two fields map to the same native field '{}'", plan.fields[i].first));
    if (job.counter) {
        // Surrounding white space does not count. A blank counter asks for nothing, and "Reset"
        // works like "reset".
        const std::string_view counter = core::trim_unicode(*job.counter);
        if (counter.empty()) {
        } else if (ascii_iequals(counter, "reset")) {
            plan.counter = driver::CounterReset{};
        } else if (std::ranges::all_of(counter, [](char c) { return c >= '0' && c <= '9'; })) {
            // Kept as text, so "0042" retains its leading zeros and a long number cannot overflow.
            // A sign or decimal point is refused below.
            plan.counter = driver::CounterSet{std::string(counter)};
        } else {
            return link::printer_fail(PrinterErrorKind::invalid,
                                      fmt::format("counter must be \"reset\" or digits, got \"{}\"", counter));
        }
    }
    return plan;
}

// Returns a shared reference and not a view into the map, so the entry stays valid after the lock
// is released.
std::optional<PrinterEntryRef> PrinterRegistry::lookup(const std::string& id) const {
    std::shared_lock lock(printers_mu_);
    auto it = printers_.find(id);
    if (it == printers_.end()) return std::nullopt;
    return it->second;
}

// Takes each entry's own lock while holding the map's. Code that holds an entry's lock must
// therefore not ask for the map's, or the two could wait for each other.
std::vector<PrinterSnapshot> PrinterRegistry::snapshots() const {
    std::shared_lock lock(printers_mu_);
    std::vector<PrinterSnapshot> out;
    out.reserve(printers_.size());
    for (const auto& [_, entry] : printers_) out.push_back(printer_snapshot(*entry));
    return out;
}

std::vector<LinePrinters> PrinterRegistry::printers_by_line() const {
    std::map<std::string, std::vector<std::string>> lines;
    {
        std::shared_lock lock(printers_mu_);
        // The map walks ids in order, so each line's list comes out sorted.
        for (const auto& [id, entry] : printers_)
            if (entry->config.line) lines[*entry->config.line].push_back(id);
    }
    // Lines come out sorted by name, and a printer without a line is in none of them.
    return {std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end())};
}

// Adds the printer or replaces the one with this id. A job that already holds the old entry
// finishes on it.
void PrinterRegistry::put(const std::string& id, PrinterEntryRef entry) {
    std::unique_lock lock(printers_mu_);
    printers_[id] = std::move(entry);
}

void PrinterRegistry::remove(const std::string& id) {
    std::unique_lock lock(printers_mu_);
    printers_.erase(id);
}

void PrinterRegistry::set_assurance(std::shared_ptr<LineAssurance> engine) {
    std::unique_lock lock(assurance_mu_);
    assurance_ = std::move(engine);
}

// Runs the same checks in the same order as start_printer_worker but starts nothing; the driver is
// made only to see whether it can be. Definition errors come first, so they are reported even when
// no driver factory is set.
Result<void> PrinterRegistry::check_definition(const PrinterConfig& config) const {
    if (auto checked = validate_printer_config(config); !checked) return checked;
    if (!drivers_) return fail("printer drivers are not available");
    if (auto driver = drivers_(config); !driver) return fail(std::move(driver.error()));
    return {};
}

// Needs the factory and the executor, which load_printer_registry hands over at the end of
// loading. The new entry is not in the map until put is called.
Result<PrinterEntryRef> PrinterRegistry::start_worker(const PrinterConfig& config, PrinterOrigin origin) const {
    if (!drivers_ || !worker_executor_) return fail("printer drivers are not available");
    return start_printer_worker(worker_executor_, drivers_, config, origin);
}

std::shared_ptr<LineAssurance> PrinterRegistry::assurance() const {
    std::shared_lock lock(assurance_mu_);
    return assurance_;
}

// A status request leaves no trace in the job counters or the job log, unlike submit.
asio::awaitable<PrinterResult<nlohmann::json>> PrinterRegistry::request(std::string id) const {
    auto entry = lookup(id);
    if (!entry)
        co_return std::unexpected(printer_error(PrinterErrorKind::unavailable, fmt::format("no printer '{}'", id)));
    if (!(*entry)->config.enabled)
        co_return std::unexpected(
            printer_error(PrinterErrorKind::unavailable, fmt::format("printer '{}' is disabled", id)));
    // Uses the base limit, because a status request never waits for labels to be confirmed.
    worker::WorkerRequest status = worker::StatusRequest{};
    auto answer =
        co_await worker::call((*entry)->worker, std::move(status), as_duration(base_deadline_ms((*entry)->config)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (auto* s = std::get_if<worker::StatusAnswer>(&*answer)) co_return std::move(s->status);
    co_return std::unexpected(printer_error(PrinterErrorKind::transport, "worker answered the wrong request"));
}

// Takes its arguments by value so that they live in this coroutine's frame; dispatch_job only
// refers to them and is awaited before they can go. An error returned here is always the
// dispatch's own: trouble with the log or with assurance is logged and does not change the answer,
// since the labels may already be out.
asio::awaitable<PrinterResult<JobReport>> PrinterRegistry::submit(std::string id, JobRequest job, JobContext context) {
    const auto started = std::chrono::steady_clock::now();
    Dispatched sent = co_await dispatch_job(lookup(id), id, job, context);
    const JobSummary summary = summarise(sent, started);
    const bool ok = sent.outcome.has_value();

    // Recording: every outcome, including an unknown printer's.
    std::optional<std::string> line;
    std::optional<VerifyOptions> verify;
    // Looked up again, as the printer may have been replaced or removed while the job ran. The
    // count goes to the entry registered now, and an unknown printer gets a log row without a
    // line.
    if (auto entry = lookup(id)) {
        (ok ? (*entry)->jobs_ok : (*entry)->jobs_failed).fetch_add(1);
        (*entry)->set_last_job(LastJob{now_text(), summary.status, summary.detail});
        line = (*entry)->config.line;
        verify = (*entry)->config.verify;
    }
    // Taken once, so the same engine decides on the plan and receives the job even if another one
    // is installed in between.
    const auto engine = assurance();
    // Made before the log row, which stores the state and deadline. A failed job, or one without
    // verification settings, keeps the state none.
    const VerifyPlan plan = engine && ok && verify && engine->enabled()
                                ? plan_verification(*verify, sent.confirmation, context.code)
                                : VerifyPlan{};

    // Stays empty when there is no job log or the write fails. The report then carries no id, and
    // a pending job cannot be followed up.
    std::optional<std::int64_t> log_id;
    if (job_log_) {
        std::string task_error;
        // Named, not built inside the co_await expression.
        std::function<Result<std::int64_t>()> insert =
            [log = job_log_, row = job_log_row(id, job, context, summary, line, sent.confirmation, plan)]() mutable {
                return log->insert(std::move(row));
            };
        auto written = co_await on_pool<Result<std::int64_t>>(blocking_, std::move(insert), &task_error);
        if (!written) {
            registry_log()->error("printer job log task failed: {}", task_error);
        } else if (!*written) {
            registry_log()->error("printer job log write failed: {}", written->error().chain());
        } else {
            log_id = **written;
        }
    }

    // Failed jobs are handed over as well, with the status word as their failure kind.
    if (engine) {
        // The values are matched to the members of JobResult by position. Order, batch, lot,
        // product and code have the same type, so two of them swapped would still compile.
        JobResult result{log_id,
                         id,
                         line,
                         verify,
                         ok,
                         std::string(driver::confirm_level_word(sent.confirmation)),
                         ok ? std::nullopt : std::optional<std::string>(summary.status),
                         summary.detail,
                         context.mask,
                         context.order,
                         context.batch,
                         context.lot,
                         context.product,
                         context.code,
                         plan};
        std::string task_error;
        // The bool only gives on_pool a result to return; take_job_result itself has none.
        std::function<bool()> hand_off = [engine, result = std::move(result)]() mutable {
            engine->take_job_result(std::move(result));
            return true;
        };
        // Awaited before the report is returned, so the engine has dealt with the job by the time
        // the caller hears of it.
        auto taken = co_await on_pool<bool>(blocking_, std::move(hand_off), &task_error);
        if (!taken) registry_log()->error("print assurance task failed: {}", task_error);
    }

    if (ok) {
        registry_log()->info("printer {}: job ok in {}ms ({})", id, summary.duration_ms, summary.detail);
        // The steps are moved out last, after the log line and the records have been made from
        // them.
        co_return JobReport{log_id,
                            id,
                            std::move(*sent.outcome),
                            std::string(driver::confirm_level_word(sent.confirmation)),
                            plan.state,
                            summary.duration_ms};
    }
    registry_log()->warn("printer {}: job failed after {}ms: {}", id, summary.duration_ms, sent.outcome.error().text());
    co_return std::unexpected(std::move(sent.outcome.error()));
}

// A null registry clears the slot, and from then on printer_registry reports that it is not
// running.
void set_printer_registry(std::shared_ptr<PrinterRegistry> registry) {
    std::unique_lock lock(slot_mu);
    slot = std::move(registry);
}

Result<std::shared_ptr<PrinterRegistry>> printer_registry() {
    std::shared_lock lock(slot_mu);
    if (!slot) {
        Error e("printer registry is not running");
        // Gives the error the HTTP status for a service that is unavailable, so a request before
        // start-up is not taken for a bad request.
        e.status = 503;
        return fail(std::move(e));
    }
    return slot;
}

}  // namespace kelm::printer
