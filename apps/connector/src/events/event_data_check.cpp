/*
 * Runs a value through a compiled schema and turns what breaks into a bounded list, each message
 * cut to length, ready to be written out as JSON.
 */
#include "events/event_data_check.hpp"

#include <nlohmann/json.hpp>

#include "core/char_cut.hpp"

namespace kelm::events {

std::vector<EventDataProblem> validate_event_data(const core::CompiledSchema& validator, const nlohmann::json& value) {
    std::vector<EventDataProblem> out;
    validator.visit_violations(value, [&](core::SchemaViolation&& v) {
        out.push_back({std::move(v.path), cut_event_data_message(std::move(v.message))});
        // Tested after the push, so the 20th problem is kept and then ends the visit.
        return out.size() < kMaxEventDataProblems;
    });
    return out;
}

std::string cut_event_data_message(std::string message) {
    const std::string_view kept = core::truncate_chars(message, kMaxEventDataMessageChars);
    if (kept.size() == message.size()) return message;
    // The kept text is a prefix, so its byte length is the place to cut, between two characters.
    message.resize(kept.size());
    message += "…";
    return message;
}

}  // namespace kelm::events

namespace kelm::events {

nlohmann::json validation_errors_to_json(const std::vector<EventDataProblem>& problems) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : problems) out.push_back({{"message", p.message}, {"path", p.path}});
    return out;
}

}  // namespace kelm::events
