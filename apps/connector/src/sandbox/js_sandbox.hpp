// One loaded transform script in an engine context: a context of its own,
// or one that the sandboxes of one thread share, each script in a realm of
// its own. A sandbox belongs to the thread that loaded it and is used only
// there; the script keeps its globals from one call to the next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "sandbox/js_record.hpp"

namespace kelm::sandbox {

// For the end of the process: when a script still runs after a short wait
// (one inside the engine's own code, which no time limit interrupts), the
// process ends here with `status`, as the engine's static state must not be
// torn down under it; else it returns.
void end_process_if_scripts_run(int status);

// Longer script time limits count as a century: the limit is kept in
// nanoseconds, which a longer one would overflow.
inline constexpr std::chrono::milliseconds kLongestScriptTimeout{static_cast<std::int64_t>(core::kCenturyMs)};

struct SandboxLimits {
    // Memory cap in megabytes of 1,000,000 bytes: of the collected heap and,
    // apart, of what the engine allocates outside it for the script.
    std::uint64_t memory_limit_mb = 8;
    // Time limit of one call of `transform`.
    std::chrono::nanoseconds timeout = std::chrono::milliseconds(100);
};

struct TransformError {
    std::string message;
    // The engine must not be used again: the deadline stopped the script or
    // it ran out of memory.
    bool recycle = false;
};

// What a call gives: the replacement record, no record (the script returned
// null or undefined) or an error.
struct NoRecord {
    bool operator==(const NoRecord&) const = default;
};
using CallOutcome = std::variant<nlohmann::json, NoRecord, TransformError>;

// The user-facing text of a failed load or call: the time-out when the
// deadline stopped the script, the memory or call-stack text when the
// engine's own words say so, else the message unchanged.
std::string describe_script_error(std::string_view message, bool interrupted, std::chrono::nanoseconds limit,
                                  std::uint64_t memory_limit_mb);

// Whole milliseconds of a time limit, as the messages print it.
std::uint64_t whole_millis(std::chrono::nanoseconds d);

inline constexpr std::size_t max_script_bytes = 256 * 1024;
inline constexpr std::size_t engine_stack_bytes = 4 * 1024 * 1024;
// Stack of every thread that runs a sandbox: room above the engine's cap.
inline constexpr std::size_t sandbox_thread_stack_bytes = 8 * 1024 * 1024;

class JsSandbox {
public:
    struct Context;

    // Creates the engine, evaluates the script as a strict global script and
    // checks that it defines a global function `transform`. Loading gets at
    // least one second whatever the call limit. With `shared`, the script
    // goes into a realm of that context instead, and its memory limit counts
    // the heap of its own realm only.
    static Result<std::unique_ptr<JsSandbox>> load_script(std::string_view script, SandboxLimits limits,
                                                          std::shared_ptr<Context> shared = nullptr);

    // A context for the sandboxes of the thread that makes it, kept by
    // them and by its maker. The engine allows one context per thread:
    // while it lives, that thread loads no sandbox into a context of its
    // own, nor makes another.
    static Result<std::shared_ptr<Context>> shared_context();
    // How many engine contexts of any kind this thread has alive.
    static int contexts_on_this_thread();
    // A full collection of a shared context, on its thread: the realm of a
    // sandbox just destroyed is swept now, since no other zone's
    // allocations need start a collection that reaches it.
    static void collect(const std::shared_ptr<Context>& context);
    // The collected heap a shared context holds, in bytes.
    static std::uint64_t heap_bytes(const std::shared_ptr<Context>& context);

    ~JsSandbox();
    JsSandbox(const JsSandbox&) = delete;
    JsSandbox& operator=(const JsSandbox&) = delete;

    // `transform(record, ctx)` under the call limit. A record value in
    // memory must satisfy `builds_as_is`.
    CallOutcome call_transform(JsRecordView record, JsContextView ctx);

    const SandboxLimits& limits() const { return limits_; }

    struct Engine;

private:
    JsSandbox(SandboxLimits limits, std::shared_ptr<Context> context);
    SandboxLimits limits_;
    std::unique_ptr<Engine> engine_;
};

}  // namespace kelm::sandbox
