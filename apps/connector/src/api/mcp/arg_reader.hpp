// Reading a tool call's `arguments` into the tool's argument type: members in
// byte order of their names (repeats kept, so a repeated member is refused),
// undeclared members ignored, the first bad value reported before the first
// missing required member, found strings escaped in the message.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_value_source.hpp"
#include "core/record.hpp"

namespace kelm::api::mcp {

// The arguments object as the endpoint received it: its members in the
// order written, a repeated name kept each time.
using ArgEntries = std::vector<std::pair<std::string, nlohmann::json>>;

// The entries of a parsed arguments object (which already holds each name once).
ArgEntries entries_of(const nlohmann::json& arguments);

// "invalid arguments for `{tool}`: {reason}. See the tool's input schema."
Error invalid_arguments(std::string_view tool, const Error& reason);

namespace arg_detail {
// Stable sort by name bytes, then a cursor over the list.
std::unique_ptr<core::JsonValueSource> open_sorted(ArgEntries entries);
}  // namespace arg_detail

template <class T>
Result<T> read_args(std::string_view tool, ArgEntries entries) {
    const core::EscapeFoundStrings escape;
    auto src = arg_detail::open_sorted(std::move(entries));
    auto v = core::read<T>(*src);
    if (!v) return fail(invalid_arguments(tool, v.error()));
    return v;
}

// Absent (null) arguments read as the empty object.
template <class T>
Result<T> read_args(std::string_view tool, const nlohmann::json& arguments) {
    if (!arguments.is_object() && !arguments.is_null()) {
        const core::EscapeFoundStrings escape;
        auto v = core::read_json_value<T>(arguments);
        if (!v) return fail(invalid_arguments(tool, v.error()));
        return v;
    }
    return read_args<T>(tool, entries_of(arguments));
}

}  // namespace kelm::api::mcp
