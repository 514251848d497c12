// Member names of a transform node's settings. The settings reader places
// each member of the node object with `visit_str` and skips the others, so
// the node's `type`, `flow` and any editor annotations pass unread.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelm::pipeline::nodes {

struct TransformNodeSpecField {
    // The five members in declared order, then everything else.
    enum Value : std::uint8_t { Id, Backend, Script, ScriptInline, OnError, Ignore };
    Value value = Ignore;

    constexpr TransformNodeSpecField() = default;
    constexpr TransformNodeSpecField(Value v) : value(v) {}  // NOLINT(google-explicit-constructor)
    constexpr operator Value() const { return value; }       // NOLINT(google-explicit-constructor)

    // "id", "backend", "script", "script_inline", "on_error", matched
    // exactly (letter case included); any other name is Ignore.
    static TransformNodeSpecField visit_str(std::string_view name);
    // The member's name; empty for Ignore.
    std::string_view name() const;
};

}  // namespace kelm::pipeline::nodes
