// Schedule hooks over the cron scheduler.
#include "sources/runtime/schedule_hooks.hpp"

#include "scheduler/scheduler.hpp"

namespace kelm::connector {

ScheduleHooks schedule_hooks_for(std::shared_ptr<scheduler::Scheduler> scheduler) {
    ScheduleHooks hooks;
    // Both closures hold their own copy of the shared pointer, so the scheduler lives at least as
    // long as the hooks do. The fire time it passes is dropped, since `fire` takes no argument.
    hooks.add = [scheduler](const std::string& key, const std::string& expr, std::function<void()> fire) {
        return scheduler->add_cron(key, expr, [fire = std::move(fire)](scheduler::TimePoint) { fire(); });
    };
    hooks.remove = [scheduler](const std::string& key) { scheduler->remove(key); };
    return hooks;
}

}  // namespace kelm::connector
