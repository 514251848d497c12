// Checking business data against an event type's compiled schema: the one
// place where records meet the catalogue's schemas (the validate node, the
// record check route, an event type's own example).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_schema.hpp"

namespace kelm::events {

// One broken schema rule: the JSON Pointer of the failing place inside the
// checked value (empty for the value itself) and the validator's words.
struct EventDataProblem {
    std::string path;
    std::string message;
    bool operator==(const EventDataProblem&) const = default;
};

// At most this many problems come back from one check.
inline constexpr std::size_t kMaxEventDataProblems = 20;

// Longest violation text kept, in characters; a longer one is cut there
// and ends in "…".
inline constexpr std::size_t kMaxEventDataMessageChars = 300;

// The violations of `value`, in the validator's order, at most
// kMaxEventDataProblems; the validator stops after the last one kept. Never
// compiles and takes no lock: many threads may check against one schema.
std::vector<EventDataProblem> validate_event_data(const core::CompiledSchema& validator, const nlohmann::json& value);

// A violation text as a problem carries it.
std::string cut_event_data_message(std::string message);

// An array of {"message", "path"} objects, in list order.
nlohmann::json validation_errors_to_json(const std::vector<EventDataProblem>& problems);

}  // namespace kelm::events
