#include "nodes/validate/validate_node.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "events/business_event.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/trace_step.hpp"
#include "flow/values/record_path.hpp"

namespace kelm::pipeline::nodes::validate {

namespace {

constexpr std::size_t kShownProblems = 5;

}  // namespace

std::string format_event_type_mismatch(std::string_view name, const std::vector<events::EventDataProblem>& problems) {
    std::string out = fmt::format("does not match event type '{}': ", name);
    const std::size_t shown = std::min(problems.size(), kShownProblems);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += "; ";
        const auto& p = problems[i];
        out += p.path.empty() ? p.message : fmt::format("{}: {}", p.path, p.message);
    }
    if (problems.size() > kShownProblems) out += fmt::format(" (+{} more)", problems.size() - kShownProblems);
    return out;
}

std::string envelope_has_no_data_error() {
    return "the envelope has no `data`";
}

boost::asio::awaitable<records::NodeOutcome> ValidateNode::process(records::Frame frame,
                                                                   records::StepContext& ctx) const {
    auto failed = [&](std::string message) -> records::NodeOutcome {
        records::trace_node_step(frame, spec_.id, "validate", "out", model::TraceStatus::Fail, message);
        return records::outcome::Fail{std::move(message), std::move(frame.trace)};
    };

    const auto type = catalogue_->get(spec_.schema);
    if (!type) co_return failed(fmt::format("event type '{}' is no longer in the catalogue", spec_.schema));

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

    const auto problems = catalogue_->validate_event_data(*type, *checked);

    if (ctx.recorder != nullptr) {
        nlohmann::json violations = nlohmann::json::array();
        for (const auto& p : problems) violations.push_back({{"path", p.path}, {"message", p.message}});
        ctx.recorder->record_sink_effect(
            spec_.id, "validate",
            {{"schema", spec_.schema}, {"valid", problems.empty()}, {"violations", std::move(violations)}});
    }

    if (problems.empty()) {
        records::trace_node_step(frame, spec_.id, "validate", "out", model::TraceStatus::Ok);
        std::vector<records::Frame> out;
        out.push_back(std::move(frame));
        co_return records::outcome::Continue{std::move(out)};
    }
    std::string reason = format_event_type_mismatch(spec_.schema, problems);
    if (spec_.on_invalid == OnInvalid::quarantine) co_return failed(std::move(reason));
    records::trace_node_step(frame, spec_.id, "validate", "out", model::TraceStatus::Drop, std::move(reason));
    co_return records::outcome::Drop{std::move(frame.trace)};
}

}  // namespace kelm::pipeline::nodes::validate
