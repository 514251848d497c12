// Running a script once in a throw-away sandbox on a thread of its own, so
// that a script that hangs or crashes is abandoned without touching
// anything else: validation before a pool starts, the script check, dry
// runs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sandbox/js_reply.hpp"

namespace kelm::sandbox {

struct OneShotRequest {
    std::string script;
    SandboxLimits limits;
    // Absent: the script is only loaded.
    std::optional<nlohmann::json> record;
    nlohmann::json ctx = nlohmann::json::object();
    // Kept by the run's thread until that thread ends, also after the
    // caller stopped waiting: lets a caller count runs that overrun.
    std::shared_ptr<const void> held_until_done;
};

// Loads the script and, with a record, calls `transform` once; on the
// calling thread.
JsReply run_once(const OneShotRequest& request);

// `run_once` on a new thread of that name, waiting at most
// max(limit, 1 s) + (limit again with a record) + 2 s for its answer.
JsReply js_oneshot(OneShotRequest request, const std::string& thread_name = "kelmdesk-js-one");

}  // namespace kelm::sandbox
