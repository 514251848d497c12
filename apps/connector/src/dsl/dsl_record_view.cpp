#include "dsl/dsl_record_view.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"

namespace kelm::dsl {
namespace {

// The members a machine record must carry, in the order the manual lists
// them. A reader stops at the first one missing; people fix them all at
// once when they are told them all at once.
constexpr const char* kRecordMembers[] = {"timestamp", "source", "machine", "status"};

std::optional<std::string> missing_members(const nlohmann::json& record) {
    std::vector<std::string> missing;
    for (const char* name : kRecordMembers)
        if (!record.contains(name)) missing.push_back(fmt::format("`{}`", name));
    if (missing.empty()) return std::nullopt;
    std::string named = missing.back();
    if (missing.size() > 1) {
        missing.pop_back();
        named = fmt::format("{} and {}", fmt::join(missing, ", "), named);
    }
    return fmt::format("the record lacks {}, which every machine record carries (see the manual's Data contract)",
                       named);
}

// The view of a record that did not read as a machine record, `why_not` being
// the reader's refusal.
Result<core::CanonicalMachineData> view_unread(const nlohmann::json& record, const Error& why_not) {
    const std::string& why = why_not.message;
    if (!record.is_object()) return fail(fmt::format("needs a JSON object record: {}", why));
    // A record that names a machine means to be a reading: a broken one is
    // refused rather than passed off as a business record.
    if (record.contains("machine")) {
        // A value that does not read is the reader's to name; only when
        // members are missing are they all named.
        const auto missing = why.starts_with("missing field") ? missing_members(record) : std::nullopt;
        return fail(fmt::format("needs a CanonicalMachineData frame: {}", missing ? *missing : why));
    }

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

}  // namespace

Result<core::CanonicalMachineData> dsl_record_view(const nlohmann::json& record) {
    auto reading = core::CanonicalMachineData::deserialize_unreserved(record);
    if (reading) return reading;
    return view_unread(record, reading.error());
}

Result<const core::CanonicalMachineData*> dsl_record_view(const nlohmann::json& record,
                                                          const Result<core::CanonicalMachineData>& read,
                                                          std::optional<core::CanonicalMachineData>& wrapped) {
    if (read) return &*read;
    auto view = view_unread(record, read.error());
    if (!view) return fail(std::move(view.error()));
    wrapped = std::move(*view);
    return &*wrapped;
}

}  // namespace kelm::dsl
