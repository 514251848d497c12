/*
 * Turns received tool arguments into a sorted member list that the record reader can walk, and
 * wraps a reading failure in the message the agent sees.
 */
#include "api/mcp/arg_reader.hpp"

#include <algorithm>

namespace kelm::api::mcp {

ArgEntries entries_of(const nlohmann::json& arguments) {
    ArgEntries out;
    // Null lands here as well, which is how `read_args` turns absent arguments into an empty
    // object.
    if (!arguments.is_object()) return out;
    out.reserve(arguments.size());
    for (auto it = arguments.begin(); it != arguments.end(); ++it) out.emplace_back(it.key(), it.value());
    return out;
}

Error invalid_arguments(std::string_view tool, const Error& reason) {
    Error e("invalid arguments for `" + std::string(tool) + "`: " + reason.message + ". See the tool's input schema.");
    // The wrapped error is a new object, so the path has to be carried over by hand.
    e.path = reason.path;
    return e;
}

namespace arg_detail {

std::unique_ptr<core::JsonValueSource> open_sorted(ArgEntries entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return core::JsonValueSource::of_entries(std::move(entries));
}

}  // namespace arg_detail
}  // namespace kelm::api::mcp
