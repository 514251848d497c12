/*
 * Settles which record a flow test runs on and builds the frame for it. The caller uses
 * check_given_record for a record it was handed and record_for_source when it has none; both
 * answer with a refusal that status() turns into an HTTP code. test_frame comes last and derives
 * the frame's source and machine id from the record, falling back on the match.
 */
#include "engine/flow_test/dry_run_record.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/machine_record.hpp"
#include "sources/schedule/schedule_source.hpp"

namespace kelm::pipeline::flow_test {

namespace {

constexpr std::string_view kStandIn = "test";

}  // namespace

// The kinds that break out of the switch share the 400 at the end, which also keeps a return on
// each path.
int FlowTestRefusal::status() const {
    switch (kind) {
        case Kind::flow_issues:
        case Kind::graph_error: return 422;
        case Kind::no_record: return 404;
        case Kind::not_a_source:
        case Kind::invalid_input: break;
    }
    return 400;
}

Refusable<nlohmann::json> record_for_source(const model::FlowNode& source, std::string_view match,
                                            const executor::LastRecords* seen, const PollSample& poll_sample,
                                            std::chrono::system_clock::time_point now) {
    using Kind = FlowTestRefusal::Kind;
    // The prefix of the match decides which of three ways is taken, and a schedule or polling
    // source does not fall back on the newest record when its own way fails.
    if (match.starts_with("schedule:")) {
        const auto spec = sources::schedule::check_schedule_source(source, match);
        if (!spec) return refuse(Kind::invalid_input, "the schedule source is not valid");
        auto record = sources::schedule::schedule_tick_record(*spec, now);
        if (!record) return refuse(Kind::invalid_input, std::move(record.error().message));
        return std::move(*record);
    }
    if (match.starts_with("sftp:") || match.starts_with("imap:")) {
        const auto spec = sources::poll::check_poll_source(source, match);
        std::optional<nlohmann::json> sample;
        // The check's answer is wrapped twice, so both layers are tested before the double
        // dereference. poll_sample is tested too, because calling an empty std::function throws.
        // Each of these failures ends in the same refusal below.
        if (spec && *spec && poll_sample) sample = poll_sample(**spec);
        if (!sample) return refuse(Kind::invalid_input, "the source is not valid");
        return std::move(*sample);
    }
    // A missing store is treated like one that has seen nothing for this match.
    auto newest = seen != nullptr ? seen->newest_matching(match) : std::nullopt;
    if (!newest)
        return refuse(Kind::no_record, fmt::format("no record seen yet for '{}': send one or pass `record`", match));
    return newest->record.get();
}

Refusable<void> check_given_record(const nlohmann::json& record) {
    using Kind = FlowTestRefusal::Kind;
    // contains() is also false for arrays and text, so these fall through to the object test
    // below.
    if (record.is_object() && record.contains("machine")) {
        // Only a check: the record runs as it was given.
        if (auto machine = core::CanonicalMachineData::from_value(record); !machine)
            return refuse(Kind::invalid_input,
                          fmt::format("record is not a valid machine record: {}", machine.error().message));
        return {};
    }
    if (!record.is_object()) return refuse(Kind::invalid_input, "record must be a JSON object");
    return {};
}

records::Frame test_frame(nlohmann::json record, std::string_view match) {
    // Splits at the first colon: "webhook:orders" gives webhook and orders, "plc7:*" gives plc7
    // and test, and "*" gives test for both.
    const auto colon = match.find(':');
    std::string source(colon == std::string_view::npos ? kStandIn : match.substr(0, colon));
    std::string machine_id(kStandIn);
    if (colon != std::string_view::npos && match.substr(colon + 1) != "*") machine_id = match.substr(colon + 1);
    if (record.is_object()) {
        // The type is tested first because get<std::string>() throws on any other. A numeric
        // `source` therefore leaves the part taken from the match in place.
        if (const auto it = record.find("source"); it != record.end() && it->is_string())
            source = it->get<std::string>();
        if (const auto machine = record.find("machine"); machine != record.end() && machine->is_object()) {
            if (const auto id = machine->find("id"); id != machine->end() && id->is_string())
                machine_id = id->get<std::string>();
        }
    }
    // The record is moved only now, after the lookups above have copied the texts they need out of
    // it.
    return records::Frame::make(std::move(record), std::move(source), std::move(machine_id));
}

}  // namespace kelm::pipeline::flow_test
