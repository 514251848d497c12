// The event node's settings check, shared by the flow validator and the
// node builder, and the envelope templates the builder keeps. Whether the
// event type is in the catalogue is the builder's question, not this one's.
#pragma once

#include <optional>

#include "core/error.hpp"
#include "nodes/event/event_node_spec.hpp"
#include "flow/template/template.hpp"

namespace kelm::pipeline::nodes::event {

// Each absent when its setting is not given; none needs a placeholder.
struct EventNodeTemplates {
    std::optional<Template> source;
    std::optional<Template> event_id;
    std::optional<Template> occurred_at;
    std::optional<Template> subject;
    std::optional<Template> correlation_id;
    bool operator==(const EventNodeTemplates&) const = default;
};

// Checks `event_type`, `data_from`, then the templates.
Result<void> check_event_node(const EventNodeSpec& spec);

// The five templates, parsed from their trimmed texts in the order source,
// event_id, occurred_at, subject, correlation_id.
Result<EventNodeTemplates> event_node_templates(const EventNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::event
