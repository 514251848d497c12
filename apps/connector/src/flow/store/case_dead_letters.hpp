// The dead letters a reconciliation case points at: the one it links and
// the open ones that mention its key. Unmasked: the caller masks them as the
// dead-letter API does.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "flow/store/dead_letter_store.hpp"

namespace kelm::pipeline::store {

inline constexpr std::uint64_t kCaseDeadLetterSuggestions = 5;

struct CaseDeadLetters {
    std::optional<DeadLetter> linked;
    // Open letters whose error, machine id or source contains the key,
    // newest first, at most kCaseDeadLetterSuggestions.
    std::vector<DeadLetter> suggested;
};

// Blocking. A failed read gives no linked letter or no suggestions; a blank
// key suggests none, since it would match every letter.
CaseDeadLetters find_case_dead_letters(const DeadLetterStore& store, std::optional<std::int64_t> linked_id,
                                       std::string_view key);

}  // namespace kelm::pipeline::store
