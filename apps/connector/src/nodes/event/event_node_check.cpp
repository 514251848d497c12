/*
 * Checks an event node's settings, stopping at the first rule that fails, and parses its optional
 * templates. check_event_node runs event_node_templates and drops the parsed result, so a template
 * accepted by the check also parses when the function is called for the node's templates.
 */
#include "nodes/event/event_node_check.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "flow/model/setting_checks.hpp"

namespace kelm::pipeline::nodes::event {

Result<void> check_event_node(const EventNodeSpec& spec) {
    if (!model::check_dotted_name(spec.event_type))
        return fail(
            fmt::format("`event_type` '{}' must be an event type name like `payment.confirmed`", spec.event_type));
    // Present means checked: an empty path is refused, not taken as absent.
    if (spec.data_from)
        if (auto r = model::check_field_path("`data_from` ", *spec.data_from); !r) return r;
    auto templates = event_node_templates(spec);
    if (!templates) return fail(std::move(templates.error()));
    return {};
}

Result<EventNodeTemplates> event_node_templates(const EventNodeSpec& spec) {
    struct Slot {
        std::string_view name;
        std::optional<std::string> EventNodeSpec::*text;
        std::optional<Template> EventNodeTemplates::*parsed;
    };
    // Pairs each setting's name with the member it is read from and the member it is parsed into.
    // The order of the rows decides which error is reported when several templates are bad; a new
    // template needs a row here, or it is neither checked nor parsed.
    static constexpr Slot kSlots[] = {
        {"source", &EventNodeSpec::source, &EventNodeTemplates::source},
        {"event_id", &EventNodeSpec::event_id, &EventNodeTemplates::event_id},
        {"occurred_at", &EventNodeSpec::occurred_at, &EventNodeTemplates::occurred_at},
        {"subject", &EventNodeSpec::subject, &EventNodeTemplates::subject},
        {"correlation_id", &EventNodeSpec::correlation_id, &EventNodeTemplates::correlation_id},
    };
    EventNodeTemplates out;
    for (const Slot& slot : kSlots) {
        auto parsed = model::parse_optional_template(slot.name, spec.*slot.text);
        if (!parsed) return fail(std::move(parsed.error()));
        out.*slot.parsed = std::move(*parsed);
    }
    return out;
}

}  // namespace kelm::pipeline::nodes::event
