// The one reading of a request target that the router, the access guard and
// the rule lookup all share, so that no two of them can disagree about which
// path a request names (percent escapes, absolute-form, doubled slashes).
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace kelm::api {

struct RawTarget {
    // From the first '/' up to the query, exactly as sent: never decoded or
    // normalised, so "/%61pi/x" and "//api/x" are paths of their own.
    std::string_view path;
    // After the first '?', without it; empty when there is none.
    std::string_view query;
    // For an absolute-form target ("http://host:port/path"): the authority,
    // which stands in for the Host header.
    std::optional<std::string_view> authority;
};

// Origin-form ("/api/x?y") and absolute-form with the http or https scheme
// are read; anything else (asterisk-form, authority-form, other schemes, a
// fragment, bytes outside visible ASCII) fails with a message for a 400.
// The result borrows from `target`.
Result<RawTarget> read_raw_target(std::string_view target);

}  // namespace kelm::api
