/*
 * Maps a step's outcome to its word and back through one table, EnumInfo<TraceStatus>::words,
 * while the JSON readers delegate to the generic record reader.
 */
#include "flow/model/trace_status.hpp"

#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::model {

Result<TraceStatus> TraceStatus::from_word(std::string_view word) {
    for (const auto& w : core::EnumInfo<TraceStatus>::words)
        if (w.text == word) return TraceStatus(w.value);
    return kelm::fail(core::record_detail::unknown_variant(word, core::record_detail::enum_words<TraceStatus>()));
}

Result<TraceStatus> TraceStatus::read_json(std::string_view text) {
    return core::read_json_text<TraceStatus>(text);
}

Result<TraceStatus> TraceStatus::read_json(core::ValueSource& src) {
    return core::read<TraceStatus>(src);
}

std::string_view TraceStatus::as_str() const {
    for (const auto& w : core::EnumInfo<TraceStatus>::words)
        if (w.value == value) return w.text;
    // Reached when the value has no row in the table; a new enumerator therefore needs its word
    // there.
    return {};
}

}  // namespace kelm::pipeline::model
