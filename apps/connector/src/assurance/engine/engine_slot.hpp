// The process-wide slot of the running engine: start-up publishes it when
// the printers have a job log and assurance is on; every line-assurance read
// clones the handle under the read lock and lets go. Empty: not running.
#pragma once

#include <memory>

namespace kelm::assurance {

class AssuranceEngine;

void set_assurance_engine(std::shared_ptr<AssuranceEngine> engine);
std::shared_ptr<AssuranceEngine> assurance_engine();

}  // namespace kelm::assurance
