#include "nodes/validate/validate_node.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "events/business_event.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/trace_step.hpp"
#include "flow/values/record_path.hpp"

namespace kelm::pipeline::nodes::validate {

namespace {

// The steps of a JSON pointer ("/lines/0/holder"), unescaped.
std::vector<std::string> pointer_steps(std::string_view pointer) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < pointer.size() && pointer[at] == '/') {
        const auto next = std::min(pointer.find('/', at + 1), pointer.size());
        std::string step(pointer.substr(at + 1, next - at - 1));
        for (std::size_t i = 0; (i = step.find('~', i)) != std::string::npos; ++i)
            step.replace(i, 2, i + 1 < step.size() && step[i + 1] == '1' ? "/" : "~");
        out.push_back(std::move(step));
        at = next;
    }
    return out;
}

// Whether the place lies at or under one of the type's personal-data fields.
bool under_sensitive(const std::vector<std::string>& steps, const std::vector<events::FieldPath>& fields) {
    for (const auto& field : fields) {
        if (steps.size() < field.size()) continue;
        bool matches = true;
        for (std::size_t i = 0; i < field.size() && matches; ++i) {
            const auto& step = steps[i];
            matches = field[i].every_item ? !step.empty() && step.find_first_not_of("0123456789") == std::string::npos
                                          : field[i].member == step;
        }
        if (matches) return true;
    }
    return false;
}

// A refusal goes to the trace, the dead letter and the log, which mask a
// personal-data field's value: the checker's words must not quote it.
void mask_sensitive_values(std::vector<events::EventDataProblem>& problems, const nlohmann::json& checked,
                           const std::vector<events::FieldPath>& fields) {
    if (fields.empty()) return;
    for (auto& problem : problems) {
        if (!under_sensitive(pointer_steps(problem.path), fields)) continue;
        std::string quoted;
        try {
            quoted = checked.at(nlohmann::json::json_pointer(problem.path)).dump();
        } catch (const nlohmann::json::exception&) {
        }
        if (quoted.empty() || problem.message.find(quoted) == std::string::npos) {
            problem.message = "does not match (a personal-data field: its value is not shown)";
            continue;
        }
        for (std::size_t i = 0; (i = problem.message.find(quoted, i)) != std::string::npos; i += 3)
            problem.message.replace(i, quoted.size(), "***");
    }
}

}  // namespace

std::string envelope_has_no_data_error() {
    return "the envelope has no `data`";
}

boost::asio::awaitable<records::NodeOutcome> ValidateNode::process(records::Frame frame,
                                                                   records::StepContext& ctx) const {
    auto failed = [&](std::string message) -> records::NodeOutcome {
        records::trace_node_step(frame, spec_.id, "validate", "out", model::TraceStatus::Fail, message);
        return records::outcome::Fail{std::move(message), std::move(frame.trace)};
    };

    // The entry is held for the whole check: a change of the type meanwhile
    // applies to the next record.
    const auto entry = catalogue_->get(spec_.schema);
    if (!entry) co_return failed(fmt::format("event type '{}' is no longer in the catalogue", spec_.schema));

    const nlohmann::json& record = frame.value.get();
    const nlohmann::json* checked = &record;
    if (spec_.path) {
        checked = values::value_at_path(record, *spec_.path);
        if (checked == nullptr) co_return failed(fmt::format("`path`: '{}' is missing in the record", *spec_.path));
    } else if (events::is_event_envelope(record)) {
        const auto& type_value = record.at("type");
        const std::string envelope_type = type_value.is_string() ? type_value.get<std::string>() : std::string();
        if (envelope_type != spec_.schema)
            co_return failed(
                fmt::format("the record is a '{}' event but this node validates '{}'", envelope_type, spec_.schema));
        auto data = record.find("data");
        if (data == record.end()) co_return failed(envelope_has_no_data_error());
        checked = &*data;
    }

    auto problems = events::validate_event_data(*entry, *checked);
    mask_sensitive_values(problems, *checked, entry->sensitive_fields);

    if (ctx.recorder != nullptr) {
        ctx.recorder->record_sink_effect(spec_.id, "validate",
                                         {{"schema", spec_.schema},
                                          {"valid", problems.empty()},
                                          {"violations", events::validation_errors_to_json(problems)}});
    }

    if (problems.empty()) {
        records::trace_node_step(frame, spec_.id, "validate", "out", model::TraceStatus::Ok);
        std::vector<records::Frame> out;
        out.push_back(std::move(frame));
        co_return records::outcome::Continue{std::move(out)};
    }
    std::string reason = events::format_event_type_mismatch(spec_.schema, problems);
    if (spec_.on_invalid == OnInvalid::quarantine) co_return failed(std::move(reason));
    records::trace_node_step(frame, spec_.id, "validate", "out", model::TraceStatus::Drop, std::move(reason));
    co_return records::outcome::Drop{std::move(frame.trace)};
}

}  // namespace kelm::pipeline::nodes::validate
