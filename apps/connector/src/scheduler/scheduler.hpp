// The scheduler of named jobs: each job runs a callback on a cron schedule or
// at a fixed interval. The scheduler itself only keeps the table and fires
// what is due at a given time (`tick`), so it runs on any clock; the Asio
// driver (scheduler_driver.hpp) calls `tick` from a timer in production.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "scheduler/cron_expr.hpp"

namespace kelm::scheduler {

using TimePoint = std::chrono::system_clock::time_point;
// The clock the scheduler reads when a job is added (first fire time) and
// the driver reads before each tick. Tests pass a fake one.
using NowFn = std::function<TimePoint()>;

// What a job runs; `due` is the fire time it runs for. A job should return
// quickly: long work (a poll, a flow run) is posted to the caller's executor.
// An exception escaping a job is logged and the job stays scheduled.
using JobFn = std::function<void(TimePoint due)>;

// A row of the job table as seen from outside.
struct JobInfo {
    std::string name;
    // The cron text, or "every {n}ms" for an interval job.
    std::string schedule;
    // None when a cron job has no further fire time (it never fires again).
    std::optional<TimePoint> next_due;
};

class Scheduler {
public:
    // With no clock the system clock is used.
    explicit Scheduler(NowFn now = {});

    // Parses `schedule` (trimmed by the caller) and schedules `job` under
    // `name` in UTC, replacing a job of the same name; logs at info
    // "cron scheduled: {name} = '{schedule}'". A schedule that does not
    // parse fails with "{parse error} (adapter {name})" and changes nothing.
    Result<void> add_cron(std::string_view name, std::string_view schedule, JobFn job);
    // A parsed schedule read in `zone` (UTC when null).
    void add_cron(std::string_view name, CronExpr expr, const date::time_zone* zone, JobFn job);
    // Runs `job` every `every` (at least 1 ms), first one `every` after now.
    // A tick that comes late fires the job once and starts the next period
    // from that tick: missed periods are not made up.
    void add_interval(std::string_view name, std::chrono::milliseconds every, JobFn job);

    // Takes the job out; false when there was none. A job running right now
    // finishes, but never fires again.
    bool remove(std::string_view name);
    // Takes the whole table out (shutdown); gives the names removed.
    std::vector<std::string> clear();

    bool contains(std::string_view name) const;
    std::size_t size() const;
    // In name order.
    std::vector<JobInfo> jobs() const;
    // The earliest fire time of all jobs; none when nothing will fire.
    std::optional<TimePoint> next_wakeup() const;

    // Fires every job whose fire time is at or before `now`, each at most
    // once, in order of fire time, and computes its next fire time after
    // `now` (a cron job skips fire times it missed). Jobs run on the caller's
    // thread, outside the table lock, so a job may add or remove jobs.
    // Gives the number of jobs fired.
    std::size_t tick(TimePoint now);

    TimePoint now() const;

    // Called after every change of the table (add, remove, clear), outside
    // the lock; the driver uses it to re-arm its timer.
    void set_on_change(std::function<void()> fn);

private:
    struct Job;
    mutable std::mutex mu_;
    NowFn now_;
    std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
    std::function<void()> on_change_;
    void changed();
};

}  // namespace kelm::scheduler
