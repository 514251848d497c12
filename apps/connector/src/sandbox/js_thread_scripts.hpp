// Scripts run on the calling thread, in that thread's one engine context:
// the flow engine's lanes run their transforms so, instead of handing each
// record to a worker and back. The context is made on first use; each
// script is loaded into it once, in a realm of its own, and kept while its
// owner lives. A run stopped at its time or memory limit drops that
// script's realm, which its next record loads anew; an engine that threw
// drops the context with every script in it, and the next run builds a new
// one. The shared watchdog stops a run at its deadline as it stops a
// worker's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sandbox/js_record.hpp"
#include "sandbox/js_reply.hpp"

namespace kelm::sandbox {

struct ThreadScript {
    std::string script;
    SandboxLimits limits;
};

// Whether the calling thread may run scripts itself: its stack has room
// above the engine's stack limit, and it holds no engine context of its
// own for something else.
bool can_run_on_this_thread();

// One call of `transform` on this thread, answered before it returns.
JsReply run_on_this_thread(const std::shared_ptr<const ThreadScript>& script, JsRecordView record,
                           JsContextView ctx);

// Drops this thread's context and its scripts; they load again when next
// needed.
void release_thread_scripts();

// The collected heap of this thread's context, in bytes; 0 without one.
std::uint64_t thread_scripts_heap_bytes();

}  // namespace kelm::sandbox
