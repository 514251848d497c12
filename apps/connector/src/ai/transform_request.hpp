// What the transform generator is asked and what it answers: a description
// of a transform with the conversation so far, an optional sample record and
// an optional script being edited; a proven program or the stage that failed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/machine_record.hpp"

namespace kelm::ai {

struct ChatTurn {
    std::string role;
    std::string content;
    bool operator==(const ChatTurn&) const = default;
};

// The script being edited: its backend text as given and its text.
struct CurrentScript {
    std::string backend;
    std::string script;
    bool operator==(const CurrentScript&) const = default;
};

struct GenerationRequest {
    // Already trimmed by the caller; sent unescaped.
    std::string instruction;
    // "dsl", "js" or "auto": guidance written into the prompt only.
    std::string target = "auto";
    std::vector<ChatTurn> history;  // oldest first
    std::optional<core::CanonicalMachineData> sample;
    std::optional<CurrentScript> current;
};

struct GeneratedTransform {
    std::string backend;  // "dsl" or "js"
    std::string source;
    std::string explanation;  // empty when the model gave none
    bool operator==(const GeneratedTransform&) const = default;
};

struct GenerationError {
    // "config", "upstream", "truncated", "parse", "validation" or "dry_run".
    std::string stage;
    std::string message;
    // The rejected program, for "validation" and "dry_run" only, so that
    // the user can ask for a fix.
    std::optional<GeneratedTransform> rejected;
};

using GenerationResult = std::expected<GeneratedTransform, GenerationError>;

}  // namespace kelm::ai
