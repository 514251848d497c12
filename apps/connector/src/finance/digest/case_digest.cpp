/*
 * Builds a daily alert about open reconciliation cases and sends it at most when the configured
 * local time has passed, using a stored day as the marker that today's digest was taken up.
 * `run_case_digest_if_due` reads the marker, checks settings and clock, writes the marker, then
 * runs `send_case_digest` off the coroutine's thread. That in turn calls `build_case_digest`,
 * which queries the cases and formats them through `case_digest_alert`. An empty optional means
 * there was nothing to report, which is kept apart from a failure all the way to the log.
 */
#include "finance/digest/case_digest.hpp"

#include <chrono>
#include <utility>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "core/blocking_call.hpp"
#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "finance/time_of_day.hpp"
#include "scheduler/cron_expr.hpp"

namespace kelm::finance {
namespace {

namespace rs = ::kelm::pipeline::reconcile_store;

// Read and write must use the same key, since the row under it is what links one run to the next.
constexpr std::string_view kDigestDayKey = "case_digest_day";
// Upper limit on the cases listed in the message; the totals still cover all active cases.
constexpr std::size_t kDigestCases = 10;

// A summary member of the wrong type counts as 0.
std::int64_t digest_int(const nlohmann::json& object, std::string_view key) {
    // Only JSON integers count, so 3 gives 3 but 3.0 gives 0.
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Unlike the integer helper, this accepts whole and fractional numbers alike, so an amount stored
// as 250 reads as 250.0.
double digest_number(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Printed as it stands: a missing count shows as null.
std::string digest_json_text(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? std::string("null") : it->dump();
}

std::int64_t wall_clock_ms() {
    return core::Instant::now().unix_millis();
}

}  // namespace

// A failed lock or query, a missing row and a null value all give an empty result, which the
// caller cannot tell apart and takes as no digest yet.
std::optional<std::string> read_digest_day(rs::ReconcileStore& store) {
    auto held = store.lock();
    if (!held) return std::nullopt;
    auto query = held->db().prepare("SELECT v FROM recon_meta WHERE k = ?1");
    if (!query) return std::nullopt;
    query->bind(1, kDigestDayKey);
    auto row = query->step();
    if (!row || !*row || query->is_null(0)) return std::nullopt;
    return query->text(0);
}

// Keeps a single row per key: the first day inserts it, later days overwrite its value.
Result<void> write_digest_day(rs::ReconcileStore& store, std::string_view day) {
    auto held = store.lock();
    if (!held) return fail(std::move(held.error()));
    auto query = held->db().prepare(
        "INSERT INTO recon_meta (k, v) VALUES (?1, ?2) ON CONFLICT (k) DO UPDATE SET v = excluded.v");
    if (!query) return fail(std::move(query.error()));
    query->bind(1, kDigestDayKey).bind(2, day);
    return query->run();
}

// Formats only and queries nothing. `oldest_days` is the exact age used for the severity, while
// the age printed in the text comes from the summary.
core::Alert case_digest_alert(const nlohmann::json& summary, double oldest_days,
                              const std::vector<rs::ReconCase>& oldest_cases) {
    const std::int64_t active = digest_int(summary, "active");
    const auto counts_it = summary.find("counts");
    // `counts` is a nested object; when it is absent or of another type, the investigating count
    // falls back to 0.
    const std::int64_t investigating =
        counts_it != summary.end() && counts_it->is_object() ? digest_int(*counts_it, "investigating") : 0;
    const std::int64_t unassigned = digest_int(summary, "unassigned");
    const double oldest = digest_number(summary, "oldest_days");
    const double at_stake = digest_number(summary, "amount_at_stake");

    const std::string title =
        fmt::format("{} open reconciliation exception case(s), oldest {:.1f} days", active, oldest);
    std::string message =
        fmt::format("{} cases need work ({} investigating, {} unassigned), {:.2f} at stake, oldest {:.1f} days.\n",
                    active, investigating, unassigned, at_stake, oldest);
    message += "\nBy report:\n";
    if (const auto ledgers = summary.find("by_ledger"); ledgers != summary.end() && ledgers->is_array()) {
        for (const auto& l : *ledgers) {
            // An entry that is no object is skipped, while one without a usable name is still
            // listed, as `?`, so its amounts are not lost.
            if (!l.is_object()) continue;
            const auto name = l.find("ledger");
            message += fmt::format("- {}: {} open, {} investigating, {:.2f}\n",
                                   name != l.end() && name->is_string() ? name->get<std::string>() : "?",
                                   digest_json_text(l, "open"), digest_json_text(l, "investigating"),
                                   digest_number(l, "amount"));
        }
    }
    // Prints the number of cases actually passed in, so with four open cases the heading says 4,
    // not the limit.
    message += fmt::format("\nOldest {}:\n", oldest_cases.size());
    for (const auto& c : oldest_cases)
        message += fmt::format("- #{} {} {} {} {:.2f} ({}, {:.0f} d, {})\n", c.id, c.day, c.kind, c.key, c.amount,
                               c.status, c.age_days, c.assignee.value_or("unassigned"));

    // Judged on the unrounded age: 6.96 days shows as 7.0 but is no week yet.
    const std::string severity = oldest_days >= 7.0 ? "critical" : "warning";
    auto alert = core::Alert::make(severity, "case_digest", title, std::move(message));
    alert.value = static_cast<double>(active);
    // Active cases are the open and the investigating ones together, so open is found by
    // subtraction: 12 active with 5 investigating gives 7.
    alert.details = {{"open", std::to_string(active - investigating)},
                     {"investigating", std::to_string(investigating)},
                     {"unassigned", std::to_string(unassigned)},
                     {"oldest_days", fmt::format("{:.1f}", oldest)}};
    return alert;
}

// Returns an empty optional when no case is active, or when the count is missing or not an
// integer, and does so before the second query.
Result<std::optional<core::Alert>> build_case_digest(rs::CaseStore& cases) {
    auto read = cases.ageing_summary_with_age(rs::CaseFilter{});
    if (!read) return fail(std::move(read.error()));
    const auto active = read->summary.find("active");
    if (active == read->summary.end() || !active->is_number_integer() || active->get<std::int64_t>() == 0)
        return std::optional<core::Alert>();
    rs::CaseFilter open_cases;
    // Limits the list to the two states that still need work, so closed cases cannot take up
    // places among the oldest.
    open_cases.status = {"open", "investigating"};
    auto oldest_cases = cases.list(open_cases, rs::CaseSort::oldest, kDigestCases, 0);
    if (!oldest_cases) return fail(std::move(oldest_cases.error()));
    return std::optional<core::Alert>(case_digest_alert(read->summary, read->oldest_days, *oldest_cases));
}

// The sender is not called when there is no digest. A channel that fails lowers `delivered` but
// does not make the result an error; the caller judges the numbers.
Result<std::optional<nlohmann::json>> send_case_digest(rs::CaseStore& cases, const DigestSender& send) {
    auto digest = build_case_digest(cases);
    if (!digest) return fail(std::move(digest.error()));
    if (!*digest) return std::optional<nlohmann::json>();
    const auto outcomes = send(**digest);
    std::int64_t delivered = 0;
    for (const auto& o : outcomes)
        if (o.ok) ++delivered;
    return std::optional<nlohmann::json>(nlohmann::json{{"channels", static_cast<std::int64_t>(outcomes.size())},
                                                        {"delivered", delivered},
                                                        {"title", (*digest)->title}});
}

// Meant to be called repeatedly; most of the checks end it early without a trace. The settings are
// taken by value, so the reference to the digest part stays valid across every suspension.
boost::asio::awaitable<void> run_case_digest_if_due(FinanceConfig settings, DigestRun run) {
    if (!run.now_ms) run.now_ms = wall_clock_ms;
    auto store = run.store;
    auto read_marker = [store] { return read_digest_day(*store); };
    const std::optional<std::string> marker = co_await core::call_blocking(run.blocking, std::move(read_marker));
    // The clock is read after the wait for the store, so a slow read cannot leave the checks below
    // with an outdated time.
    const std::int64_t now_ms = run.now_ms();

    const DigestConfig& digest = settings.cases.digest;
    if (!digest.enabled) co_return;
    const auto at = parse_hh_mm(digest.time);
    // A time that cannot be parsed means no digest, not a default hour.
    if (!at) co_return;
    const date::time_zone* zone = nullptr;
    // A missing or blank zone name means UTC. A name that is given but unknown stops the digest,
    // so it never goes out at an hour nobody chose.
    if (const auto name = digest.timezone ? core::trim_unicode(*digest.timezone) : std::string_view{}; !name.empty()) {
        zone = scheduler::find_zone(name);
        if (zone == nullptr) co_return;
    }

    using std::chrono::milliseconds;
    const date::sys_time<milliseconds> now{milliseconds(now_ms)};
    const date::local_time<milliseconds> local =
        zone != nullptr ? zone->to_local(now) : date::local_time<milliseconds>(now.time_since_epoch());
    // The day is cut in local time, so near midnight it can differ from the UTC day; at 23:30 UTC
    // a zone two hours ahead is already in the next day.
    const date::local_days local_day = date::floor<date::days>(local);
    const std::string today = date::format("%F", local_day);
    // Compared for equality only: a marker of any other day, even a later one, does not hold the
    // digest back.
    if (marker == today) co_return;
    const auto minute_of_day = date::floor<std::chrono::minutes>(local - local_day).count();
    // Due from the set minute until the end of the local day, so a late start still sends. For
    // 07:30 the limit is 7 * 60 + 30 = 450; at 07:29:59 the floor gives 449 and it is too early.
    if (minute_of_day < static_cast<std::int64_t>(at->hour) * 60 + at->minute) co_return;
    if (digest.weekdays_only) {
        const date::weekday wd{local_day};
        // Leaves before the marker is written, so a skipped weekend day records nothing.
        if (wd == date::Saturday || wd == date::Sunday) co_return;
    }

    // Written before sending: a failed digest is not repeated the same day.
    auto write_marker = [store, today] { return write_digest_day(*store, today); };
    (void)co_await core::call_blocking(run.blocking, std::move(write_marker));

    auto log = core::module_logger("kelm_loom::finance::digest");
    // Captures its own copies and builds the case store inside, so the database work and the
    // sending both happen where the callable is run.
    auto send = [store, clock = run.now_ms, sender = run.send] {
        rs::CaseStore cases(*store, clock);
        return send_case_digest(cases, sender);
    };
    // Starts as a failure so that the result holds something definite until one of the branches
    // below assigns it.
    Result<std::optional<nlohmann::json>> sent = fail("the digest task did not run");
    try {
        // The pool is held only while the digest goes out: its end at
        // shutdown waits for it.
        if (const auto peers = run.peers.lock())
            sent = co_await core::call_blocking_cancellable(*peers, std::move(send));
        else
            sent = co_await core::call_blocking(run.blocking, std::move(send));
    } catch (const std::exception& e) {
        // An exception from the task is turned into a failed result, so it ends in the log instead
        // of leaving the coroutine.
        sent = fail(e.what());
    }
    if (!sent) {
        log->warn("case digest for {} failed: {}", today, sent.error().chain());
    } else if (!*sent) {
        // No open cases is an ordinary outcome. The marker is already written, so cases opened
        // later today wait for the next digest.
        log->debug("case digest for {}: no open cases", today);
    } else if ((**sent)["channels"] == 0 || (**sent)["delivered"] == 0) {
        // One delivery is enough to count as sent: 1 of 3 channels goes to the info line, 0 of 3
        // or no channels at all to this warning.
        log->warn("case digest for {} was not delivered by any channel: {}", today, (*sent)->dump());
    } else {
        log->info("case digest for {} sent: {}", today, (*sent)->dump());
    }
}

}  // namespace kelm::finance
