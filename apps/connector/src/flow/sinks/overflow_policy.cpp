#include "flow/sinks/overflow_policy.hpp"

#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::sinks {

Result<OverflowPolicy> OverflowPolicy::deserialize(core::ValueSource& src) {
    static const std::string phrase = "enum OverflowPolicy";
    // The words take no content, so the one-member mapping form that names
    // a word with content has nothing to offer here; a tagged mapping is
    // still a word whose content is refused below.
    auto kind = src.peek();
    if (!kind) return kelm::fail(std::move(kind.error()));
    if (*kind == core::ValueKind::map && !src.tag().has_value()) return kelm::fail(src.invalid_type(phrase));
    return core::record_detail::read_enum<OverflowPolicy>(src);
}

std::string_view OverflowPolicy::as_str() const {
    return core::EnumInfo<OverflowPolicy>::words[value].text;
}

}  // namespace kelm::sinks

namespace kelm::core {

void ValueCodec<sinks::OverflowPolicy>::write(JsonWriter& w, const sinks::OverflowPolicy& v) {
    w.string(v.as_str());
}

}  // namespace kelm::core
