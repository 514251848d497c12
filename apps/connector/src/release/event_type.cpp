/*
 * Turns a body without a name into a full event type by moving its members out, and compares two
 * event types member by member.
 */
#include "release/event_type.hpp"

#include <utility>

#include "core/json_value.hpp"

namespace kelm::release {

EventType TypeBody::named(std::string name) && {
    return EventType{std::move(name),   std::move(title), std::move(description), std::move(owner),
                     std::move(object), version.value_or(1), std::move(schema),   std::move(example)};
}

bool same_event_type(const EventType& a, const EventType& b) {
    if (a.name != b.name || a.title != b.title || a.description != b.description || a.owner != b.owner ||
        a.object != b.object || a.version != b.version || !core::json_equal(a.schema, b.schema))
        return false;
    if (a.example.has_value() != b.example.has_value()) return false;
    // Both sides hold an example or neither does by now, so testing `a` alone covers both
    // dereferences.
    return !a.example || core::json_equal(*a.example, *b.example);
}

}  // namespace kelm::release
