/*
 * Makes two independent reads for a case, the linked letter by id and the suggestions by key, so a
 * failure of one leaves the other's result in place.
 */
#include "flow/store/case_dead_letters.hpp"

#include <string>

#include "core/text.hpp"
#include "flow/store/dead_letter_query.hpp"

namespace kelm::pipeline::store {

CaseDeadLetters find_case_dead_letters(const DeadLetterStore& store, std::optional<std::int64_t> linked_id,
                                       std::string_view key) {
    CaseDeadLetters out;
    if (linked_id) {
        if (auto letter = store.get_locked(*linked_id)) out.linked = std::move(*letter);
    }
    const std::string_view trimmed = core::trim_unicode(key);
    if (trimmed.empty()) return out;
    DeadLetterQuery query;
    query.status = std::string(kStatusOpen);
    query.q = std::string(trimmed);  // the query escapes LIKE's wildcards
    query.limit = kCaseDeadLetterSuggestions;
    // Nothing removes the linked letter here: while open and mentioning the key, it can be in both
    // results.
    if (auto letters = store.list(query, false)) out.suggested = std::move(*letters);
    return out;
}

}  // namespace kelm::pipeline::store
