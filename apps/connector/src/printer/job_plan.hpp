// What crosses from job dispatch through a printer's worker to its driver:
// the native job, its counter action and how far a print can be proven.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelm::printer {

struct CounterAction {
    enum class Kind : std::uint8_t { none, reset, set };
    Kind kind = Kind::none;
    // ASCII digits, for `set` only.
    std::string value;

    bool operator==(const CounterAction&) const = default;
};

// The job after the printer's message and field maps were applied.
struct JobPlan {
    // Sorted by native name byte by byte, no two with the same name.
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> message;
    CounterAction counter;

    bool operator==(const JobPlan&) const = default;
};

// Ordered: a higher level proves more.
enum class ConfirmLevel : std::uint8_t { none = 0, sent = 1, acked = 2, printed = 3 };

// "none", "sent", "acked" or "printed".
std::string_view confirm_level_word(ConfirmLevel level);
std::optional<ConfirmLevel> confirm_level_from_word(std::string_view word);
// Sets "confirms" to the level's word.
void serialize_confirm_level(ConfirmLevel level, nlohmann::json& object);

}  // namespace kelm::printer
