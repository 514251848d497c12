/*
 * Checks each record against the schema of one event type and decides whether it goes on, fails or
 * is dropped. `process` fetches the type, picks the part to check, and collects the problems the
 * checker finds. Before anyone else sees those problems, `mask_sensitive_values` removes personal
 * data from their messages, matching each problem's JSON pointer to the type's sensitive field
 * paths. The masked problems then feed the dry-run recorder, the trace and the outcome, so the
 * masking has to stay ahead of all three.
 */
#include "nodes/validate/validate_node.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json_schema_keywords.hpp"
#include "events/business_event.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/trace_step.hpp"
#include "flow/values/record_path.hpp"
#include "privacy/masking.hpp"

namespace kelm::pipeline::nodes::validate {

namespace {

// The steps of a JSON pointer ("/lines/0/holder"), unescaped.
std::vector<std::string> pointer_steps(std::string_view pointer) {
    // An empty pointer, which names the whole checked value, gives no steps, and so does text that
    // lacks the leading slash.
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < pointer.size() && pointer[at] == '/') {
        const auto next = std::min(pointer.find('/', at + 1), pointer.size());
        std::string step(pointer.substr(at + 1, next - at - 1));
        // "~1" becomes "/" and any other "~" pair becomes "~". Moving past the character just
        // written keeps "~01" as "~1" instead of decoding it a second time to "/".
        for (std::size_t i = 0; (i = step.find('~', i)) != std::string::npos; ++i)
            step.replace(i, 2, i + 1 < step.size() && step[i + 1] == '1' ? "/" : "~");
        out.push_back(std::move(step));
        at = next;
    }
    return out;
}

// Whether a place's steps begin with the first `count` steps of a field.
bool follows(const std::vector<std::string>& steps, const events::FieldPath& field, std::size_t count) {
    // `count` may not exceed the length of either path, since both are indexed without a check.
    for (std::size_t i = 0; i < count; ++i) {
        const auto& step = steps[i];
        // An every-item step stands for any list index, so it accepts only a non-empty run of
        // digits: "0" or "12", but not "holder".
        const bool same = field[i].every_item
                              ? !step.empty() && step.find_first_not_of("0123456789") == std::string::npos
                              : field[i].member == step;
        if (!same) return false;
    }
    return true;
}

// How a checked place meets the type's personal-data fields: it lies at or
// under one, or its value holds some (the rest of each such field's path
// from there).
struct SensitiveReach {
    bool inside = false;
    std::vector<events::FieldPath> held;
};

SensitiveReach sensitive_reach(const std::vector<std::string>& steps, const std::vector<events::FieldPath>& fields) {
    SensitiveReach reach;
    for (const auto& field : fields) {
        // Only the shared length is compared. For a field `holder` under every item of `lines`,
        // "/lines/0/holder/name" lies inside it, while "/lines" holds it with the item step and
        // `holder` left over. "/total" fails at the first step.
        if (!follows(steps, field, std::min(steps.size(), field.size()))) continue;
        if (steps.size() >= field.size()) {
            // Lying inside one field settles the matter, so the remaining fields are not looked at
            // and `held` may be incomplete.
            reach.inside = true;
            return reach;
        }
        reach.held.emplace_back(field.begin() + static_cast<std::ptrdiff_t>(steps.size()), field.end());
    }
    return reach;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // Stepping over the inserted text stops a replacement that contains `from` from being matched
    // again. `from` must not be empty, or the search would succeed forever.
    for (std::size_t i = 0; (i = text.find(from, i)) != std::string::npos; i += to.size())
        text.replace(i, from.size(), to);
}

// A refusal goes to the trace, the dead letter and the log, which mask a
// personal-data field's value: the checker's words must not quote it, nor a
// value (an object, a list) that holds one.
void mask_sensitive_values(std::vector<events::EventDataProblem>& problems, const nlohmann::json& checked,
                           const std::vector<events::FieldPath>& fields) {
    if (fields.empty()) return;
    for (auto& problem : problems) {
        const auto reach = sensitive_reach(pointer_steps(problem.path), fields);
        if (!reach.inside && reach.held.empty()) continue;
        // Stays null when the problem's path is malformed or leads to nothing in the checked
        // value; the two branches below treat that case differently.
        const nlohmann::json* value = nullptr;
        try {
            value = &checked.at(nlohmann::json::json_pointer(problem.path));
        } catch (const nlohmann::json::exception&) {
        }
        // The checker quotes a value as `describe_value` shows it.
        const std::string quoted = value != nullptr ? core::jsonschema::describe_value(*value) : std::string();
        if (reach.inside) {
            // Without a recognisable quote there is no telling what the message reveals, so the
            // whole text is replaced. Otherwise only the quote becomes "***" and the rest of the
            // explanation survives.
            if (quoted.empty() || problem.message.find(quoted) == std::string::npos)
                problem.message = "does not match (a personal-data field: its value is not shown)";
            else
                replace_all(problem.message, quoted, "***");
            continue;
        }
        if (value == nullptr || problem.message.find(quoted) == std::string::npos) continue;
        // The masking works on a copy, because the record itself must travel on unchanged. The
        // quote is then swapped for the description of the masked copy, which keeps the harmless
        // members readable.
        nlohmann::json masked = *value;
        for (const auto& rest : reach.held) privacy::mask_field_path(masked, rest);
        if (masked != *value) replace_all(problem.message, quoted, core::jsonschema::describe_value(masked));
    }
}

}  // namespace

std::string envelope_has_no_data_error() {
    return "the envelope has no `data`";
}

boost::asio::awaitable<records::NodeOutcome> ValidateNode::process(records::Frame frame,
                                                                   records::StepContext& ctx) const {
    // The trace step is written before `message` and the trace are moved into the outcome. The
    // call empties both, so each use returns at once.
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
    // A configured path takes precedence over envelope handling: the record's own `type` is then
    // not compared with the schema. Without one, an envelope has only its `data` checked, and any
    // other record is checked whole.
    if (spec_.path) {
        checked = values::value_at_path(record, *spec_.path);
        if (checked == nullptr) co_return failed(fmt::format("`path`: '{}' is missing in the record", *spec_.path));
    } else if (events::is_event_envelope(record)) {
        const auto& type_value = record.at("type");
        // A `type` that is not text counts as an empty name and so ends in the mismatch message
        // instead of an exception.
        const std::string envelope_type = type_value.is_string() ? type_value.get<std::string>() : std::string();
        if (envelope_type != spec_.schema)
            co_return failed(
                fmt::format("the record is a '{}' event but this node validates '{}'", envelope_type, spec_.schema));
        auto data = record.find("data");
        if (data == record.end()) co_return failed(envelope_has_no_data_error());
        checked = &*data;
    }

    auto problems = events::validate_event_data(*entry, *checked);
    // `checked` points into the frame's value, so this and the validation must run before the
    // frame is moved out below.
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
    // Quarantine fails the record with the reason in the outcome; drop leaves the reason in the
    // trace alone.
    if (spec_.on_invalid == OnInvalid::quarantine) co_return failed(std::move(reason));
    records::trace_node_step(frame, spec_.id, "validate", "out", model::TraceStatus::Drop, std::move(reason));
    co_return records::outcome::Drop{std::move(frame.trace)};
}

}  // namespace kelm::pipeline::nodes::validate
