/*
 * Validates a printer node's settings in a fixed order and returns the first rule broken as an
 * error naming the node.
 */
#include "nodes/printer/printer_node_check.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::pipeline::nodes::printer {

namespace {

// An absent option is not blank; only one that is set and holds no visible text is.
bool blank(const std::optional<std::string>& text) {
    return text && core::is_blank(*text);
}

}  // namespace

Result<void> check_printer_node(const PrinterNodeSpec& spec) {
    auto refuse = [&](std::string_view why) { return fail(fmt::format("printer node '{}': {}", spec.id, why)); };
    // Presence alone counts, so an empty printer next to a line makes two targets, not one.
    const int targets = int(spec.printer.has_value()) + int(spec.line.has_value()) + int(spec.jobs_from.has_value());
    if (targets == 0) return refuse("set a target: `printer`, `line` or `jobs_from`");
    if (targets > 1) return refuse("use exactly one of `printer`, `line`, `jobs_from`");
    if (blank(spec.printer) || blank(spec.line)) return refuse("the target must not be empty");

    // A message that is set but empty still counts as content, while an empty fields map does not.
    const bool content = spec.message || !spec.fields.empty() || spec.fields_from || spec.counter;
    if (spec.jobs_from) {
        if (blank(spec.jobs_from)) return refuse("the target must not be empty");
        if (content)
            return refuse("`jobs_from` carries its own message/fields: drop message/fields/fields_from/counter");
    } else if (!content) {
        return refuse("set a `message` and/or `fields` (templates) to print");
    }
    // An absent timeout never equals zero, so leaving it out passes.
    if (spec.timeout_ms == 0u) return refuse("timeout_ms must be non-zero");
    return {};
}

}  // namespace kelm::pipeline::nodes::printer
