// The job table of the scheduler and the firing of due jobs.
#include "scheduler/scheduler.hpp"
#include "core/module_logger.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kelm::scheduler {

// One row of the table, on a cron schedule when `cron` is set and on the interval `every`
// otherwise. It is shared between jobs_ and the due list of a running tick, so a job removed
// meanwhile lives until its callback returns. Once in the table only next_due changes, under mu_;
// the other fields stay fixed, which lets tick read them without the lock.
struct Scheduler::Job {
    std::string name;
    std::optional<CronExpr> cron;
    const date::time_zone* zone = nullptr;
    std::chrono::milliseconds every{0};
    JobFn fn;
    std::optional<TimePoint> next_due;

    // Only a cron job can give none; an interval always has a next time.
    std::optional<TimePoint> next_after(TimePoint t) const {
        if (cron) {
            auto at = cron->next_after(t, zone);
            if (!at) return std::nullopt;
            return TimePoint{std::chrono::duration_cast<TimePoint::duration>(at->time_since_epoch())};
        }
        return t + every;
    }

    // The fire time after one that fired at `now`: an interval keeps its
    // period when the tick came on time and restarts from `now` when late.
    std::optional<TimePoint> advance(TimePoint due, TimePoint now) const {
        // Counts from `now`, not `due`, so missed times are dropped: a five-minute job due at
        // 10:05 but ticked at 10:17 is next due at 10:20.
        if (cron) return next_after(now);
        auto next = due + every;
        // With a period of 1000 ms and due at 10.0 s, a tick at 10.2 s gives 11.0 s, while one at
        // 11.5 s gives 12.5 s. The result is later than `now` either way.
        return next > now ? next : now + every;
    }
};

Scheduler::Scheduler(NowFn now) : now_(std::move(now)) {
    // Calling an empty std::function throws, so the clock is filled in once here and now() needs
    // no check.
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

TimePoint Scheduler::now() const {
    return now_();
}

void Scheduler::set_on_change(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_change_ = std::move(fn);
}

// Must be called with mu_ released. The callback is copied under the lock and run outside it,
// because it may call back into the scheduler and mu_ is not recursive.
void Scheduler::changed() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mu_);
        fn = on_change_;
    }
    if (fn) fn();
}

Result<void> Scheduler::add_cron(std::string_view name, std::string_view schedule, JobFn job) {
    auto expr = CronExpr::parse(schedule);
    if (!expr) return fail(fmt::format("{} (adapter {})", expr.error().message, name));
    add_cron(name, std::move(*expr), nullptr, std::move(job));
    core::module_logger("kelm_loom::scheduler")->info("cron scheduled: {} = '{}'", name, schedule);
    return {};
}

void Scheduler::add_cron(std::string_view name, CronExpr expr, const date::time_zone* zone, JobFn job) {
    auto j = std::make_shared<Job>();
    j->name = std::string(name);
    j->cron = std::move(expr);
    j->zone = zone;
    j->fn = std::move(job);
    // Worked out before locking, as no other thread can see the new job yet. A schedule that has
    // run out is still added, with no due time.
    j->next_due = j->next_after(now());
    {
        std::lock_guard lock(mu_);
        // Replacing puts in a new Job and leaves the old one untouched; tick relies on this to
        // tell them apart.
        jobs_.insert_or_assign(j->name, std::move(j));
    }
    changed();
}

void Scheduler::add_interval(std::string_view name, std::chrono::milliseconds every, JobFn job) {
    auto j = std::make_shared<Job>();
    j->name = std::string(name);
    // With a zero period, advance would return `now` itself and the job would stay due.
    j->every = std::max(every, std::chrono::milliseconds(1));
    j->fn = std::move(job);
    j->next_due = j->next_after(now());
    {
        std::lock_guard lock(mu_);
        jobs_.insert_or_assign(j->name, std::move(j));
    }
    changed();
}

bool Scheduler::remove(std::string_view name) {
    bool removed = false;
    {
        std::lock_guard lock(mu_);
        if (auto it = jobs_.find(name); it != jobs_.end()) {
            jobs_.erase(it);
            removed = true;
        }
    }
    if (removed) changed();
    return removed;
}

std::vector<std::string> Scheduler::clear() {
    std::vector<std::string> names;
    {
        std::lock_guard lock(mu_);
        for (const auto& [name, job] : jobs_) names.push_back(name);
        jobs_.clear();
    }
    // Runs even when the table was already empty, unlike remove.
    changed();
    return names;
}

bool Scheduler::contains(std::string_view name) const {
    std::lock_guard lock(mu_);
    return jobs_.find(name) != jobs_.end();
}

std::size_t Scheduler::size() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

std::vector<JobInfo> Scheduler::jobs() const {
    std::lock_guard lock(mu_);
    std::vector<JobInfo> out;
    for (const auto& [name, job] : jobs_) {
        out.push_back(
            {name, job->cron ? job->cron->text() : fmt::format("every {}ms", job->every.count()), job->next_due});
    }
    return out;
}

// The result may lie in the past when a tick is overdue.
std::optional<TimePoint> Scheduler::next_wakeup() const {
    std::lock_guard lock(mu_);
    std::optional<TimePoint> earliest;
    for (const auto& [name, job] : jobs_) {
        if (job->next_due && (!earliest || *job->next_due < *earliest)) earliest = job->next_due;
    }
    return earliest;
}

std::size_t Scheduler::tick(TimePoint now) {
    struct Due {
        std::shared_ptr<Job> job;
        TimePoint at;
    };
    std::vector<Due> due;
    {
        std::lock_guard lock(mu_);
        for (auto& [name, job] : jobs_) {
            if (!job->next_due || *job->next_due > now) continue;
            due.push_back({job, *job->next_due});
            // Moved on before the callback runs, so a job that throws stays scheduled and
            // next_wakeup called from inside a job already sees the new time.
            job->next_due = job->advance(*job->next_due, now);
        }
    }
    // Stable, so jobs due at the same instant fire in name order.
    std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
    std::size_t fired = 0;
    for (const auto& d : due) {
        // A job removed by an earlier one in this tick does not fire.
        {
            std::lock_guard lock(mu_);
            auto it = jobs_.find(d.job->name);
            // Comparing pointers also drops a job that was replaced under the same name earlier in
            // this tick.
            if (it == jobs_.end() || it->second != d.job) continue;
        }
        // Counted before the call, so a job that throws counts as fired.
        ++fired;
        try {
            d.job->fn(d.at);
        } catch (const std::exception& e) {
            core::module_logger("kelm_loom::scheduler")->error("scheduled job '{}' failed: {}", d.job->name, e.what());
        } catch (...) {
            core::module_logger("kelm_loom::scheduler")->error("scheduled job '{}' failed", d.job->name);
        }
    }
    return fired;
}

}  // namespace kelm::scheduler
