#include "dsl/dsl_record_view.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"

namespace kelm::dsl {

Result<core::CanonicalMachineData> dsl_record_view(const nlohmann::json& record) {
    const auto stripped = core::strip_reserved_keys(record);
    auto reading = core::CanonicalMachineData::deserialize_value(stripped ? *stripped : record);
    if (reading) return reading;
    const std::string& why = reading.error().message;
    if (!record.is_object()) return fail(fmt::format("needs a JSON object record: {}", why));
    // A record that names a machine means to be a reading: a broken one is
    // refused rather than passed off as a business record.
    if (record.contains("machine")) return fail(fmt::format("needs a CanonicalMachineData frame: {}", why));

    nlohmann::json wrapped = {
        {"source", "record"},
        {"timestamp", core::format_rfc3339_offset(core::Instant::now())},
        {"machine", {{"id", "record"}}},
        {"status", {{"state", "unknown"}}},
        {"axes", nlohmann::json::array()},
        {"metadata", record},
    };
    auto view = core::CanonicalMachineData::deserialize_value_owned(std::move(wrapped));
    if (!view) return fail(fmt::format("cannot view the record: {}", view.error().message));
    return view;
}

}  // namespace kelm::dsl
