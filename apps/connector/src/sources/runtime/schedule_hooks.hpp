// Connects the runtime's schedule hooks to the cron scheduler: run-time
// sources with a schedule fire through it, keyed by their source key.
#pragma once

#include <memory>

#include "sources/runtime/connector.hpp"

namespace kelm::scheduler {
class Scheduler;
}

namespace kelm::connector {

ScheduleHooks schedule_hooks_for(std::shared_ptr<scheduler::Scheduler> scheduler);

}  // namespace kelm::connector
