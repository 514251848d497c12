/*
 * Collects the sink names from a settings object, keeping order and duplicates and skipping
 * whatever is not a string.
 */
#include "engine/executor/sink_names.hpp"

#include <nlohmann/json.hpp>

namespace kelm::pipeline::executor {

std::vector<std::string> sink_names(const nlohmann::json& settings) {
    std::vector<std::string> names;
    if (!settings.is_object()) return names;
    if (auto it = settings.find("sink"); it != settings.end() && it->is_string()) {
        names.push_back(it->get<std::string>());
    }
    // With "sink" as "a" and "sinks" as ["b", 3, "a"] the result is a, b, a.
    if (auto it = settings.find("sinks"); it != settings.end() && it->is_array()) {
        for (const auto& element : *it)
            if (element.is_string()) names.push_back(element.get<std::string>());
    }
    return names;
}

}  // namespace kelm::pipeline::executor
