/*
 * Converts confirm levels to words and back through one table indexed by the enum's value.
 */
#include "printer/job_plan.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace kelm::printer {

namespace {
// Must keep the enum's order: acked is 2, so kWords[2] has to be "acked".
constexpr std::array<std::string_view, 4> kWords = {"none", "sent", "acked", "printed"};
}

std::string_view confirm_level_word(ConfirmLevel level) {
    // at() throws on a value outside 0 to 3.
    return kWords.at(static_cast<std::size_t>(level));
}

std::optional<ConfirmLevel> confirm_level_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kWords.size(); ++i)
        if (kWords[i] == word) return static_cast<ConfirmLevel>(i);
    return std::nullopt;
}

void serialize_confirm_level(ConfirmLevel level, nlohmann::json& object) {
    object["confirms"] = std::string(confirm_level_word(level));
}

}  // namespace kelm::printer
