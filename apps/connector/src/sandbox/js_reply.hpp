// The answer of one script run, on a worker or in a one-shot sandbox.
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "sandbox/js_sandbox.hpp"

namespace kelm::sandbox {

struct ScriptFailure {
    std::string message;
    bool operator==(const ScriptFailure&) const = default;
};

// The replacement record, no record, or the error text.
using JsReply = std::variant<nlohmann::json, NoRecord, ScriptFailure>;

}  // namespace kelm::sandbox
