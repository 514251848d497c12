// One JavaScript engine context holding one loaded transform script. A
// sandbox belongs to the thread that loaded it and is used only there; the
// script keeps its globals from one call to the next.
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

namespace kelm::sandbox {

struct SandboxLimits {
    // Heap cap in megabytes of 1,000,000 bytes.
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
    // Creates the engine, evaluates the script as a strict global script and
    // checks that it defines a global function `transform`. Loading gets at
    // least one second whatever the call limit.
    static Result<std::unique_ptr<JsSandbox>> load_script(std::string_view script, SandboxLimits limits);

    ~JsSandbox();
    JsSandbox(const JsSandbox&) = delete;
    JsSandbox& operator=(const JsSandbox&) = delete;

    // `transform(record, ctx)` on the two JSON texts under the call limit.
    CallOutcome call_transform(std::string_view record_json, std::string_view ctx_json);

    const SandboxLimits& limits() const { return limits_; }

    struct Engine;

private:
    explicit JsSandbox(SandboxLimits limits);
    SandboxLimits limits_;
    std::unique_ptr<Engine> engine_;
};

}  // namespace kelm::sandbox
