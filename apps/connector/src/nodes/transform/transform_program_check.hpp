// Whether a transform program is acceptable for its backend before anyone
// uses it: the script check of the API and the AI generator ask this of
// programs that a person or a model wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "nodes/transform/transform_settings.hpp"

namespace kelm::pipeline::nodes::transform {

// The limits of one JavaScript run, chosen by the caller.
struct ScriptLimits {
    std::uint64_t memory_limit_mb = 8;
    std::chrono::milliseconds timeout{100};
};

// Success, or the compiler's or the script run's own error text unchanged.
// A DSL program is compiled and discarded; no record is involved.
// `held_until_done` stays alive until a JavaScript run's thread has ended.
Result<void> check_transform_program(TransformBackend backend, std::string_view program, ScriptLimits limits,
                                     std::shared_ptr<const void> held_until_done = nullptr);

}  // namespace kelm::pipeline::nodes::transform
