/*
 * Runs one test case against a flow and gives back the first thing that went wrong as text, or
 * nothing when the case passed. It finds the source node, checks the node ids the case refers to,
 * seeds the lookup rows, awaits the flow and then compares the steps and sink effects with what
 * was expected. The id check has to come before the output check, which uses the node it looks up
 * without testing for a miss. The seeded rows belong to an object in the coroutine's frame, so
 * they last through the run and go when the case ends.
 */
#include "engine/flow_test/case_run.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/executor/run_invocation.hpp"
#include "engine/flow_test/subset_match.hpp"
#include "lookups/lookup_store.hpp"

namespace kelm::pipeline::flow_test {
namespace {

using Failure = std::optional<std::string>;

// Only the JSON value true disables a source; false, 1 or the string "true" leave it enabled.
bool enabled_source(const model::FlowNode& node) {
    if (node.type != "source") return false;
    const auto disabled = node.extra.find("disabled");
    return disabled == node.extra.end() || disabled->second != nlohmann::json(true);
}

// Ids are tried across the whole document before any match key, so a node with this id wins even
// over an earlier node that has the same text as its `match`. The pointer leads into `doc.nodes`
// and is valid only as long as the document stays unchanged.
const model::FlowNode* find_source(const model::FlowDoc& doc, const std::string& source) {
    for (const auto& node : doc.nodes)
        if (enabled_source(node) && node.id == source) return &node;
    for (const auto& node : doc.nodes) {
        if (!enabled_source(node)) continue;
        const auto match = node.extra.find("match");
        // The type is tested first because `get` throws on a value that is no string.
        if (match != node.extra.end() && match->second.is_string() && match->second.get<std::string>() == source)
            return &node;
    }
    return nullptr;
}

// Reports a mistyped id as such, where the later checks would say that the node did not run.
// Effects without a node id are skipped, since they refer to no node.
Failure unknown_expected_node(const model::FlowDoc& doc, const Expected& expected) {
    const auto known = [&](const std::string& id) {
        return std::any_of(doc.nodes.begin(), doc.nodes.end(), [&](const auto& n) { return n.id == id; });
    };
    for (const auto& [id, status] : expected.nodes)
        if (!known(id)) return fmt::format("expected.nodes: unknown node '{}'", id);
    for (const auto& [id, value] : expected.output)
        if (!known(id)) return fmt::format("expected.output: unknown node '{}'", id);
    for (const auto& effect : expected.sink_effects)
        if (effect.node_id && !known(*effect.node_id))
            return fmt::format("expected.sink_effects: unknown node '{}'", *effect.node_id);
    return std::nullopt;
}

std::string issue_text(const model::FlowIssue& issue) {
    return issue.node_id ? fmt::format("node '{}': {}", *issue.node_id, issue.message) : issue.message;
}

bool string_member_is(const nlohmann::json& object, std::string_view key, std::string_view want) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    // `get_ref` throws on another type, so the string test has to stand before it.
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// An effect without a record reads as JSON null, so the matcher always gets a value to compare and
// an expected null is met.
nlohmann::json record_of(const nlohmann::json& effect) {
    if (!effect.is_object()) return nullptr;
    const auto it = effect.find("record");
    return it == effect.end() ? nlohmann::json(nullptr) : *it;
}

// With no expectation set, anything passes. Only the status `fail` counts here; a step that ended
// in `error` does not make the run a failed one.
Failure check_failed(const Expected& expected, const std::vector<model::TestStep>& steps) {
    if (!expected.failed) return std::nullopt;
    const auto failing = std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.status == "fail"; });
    if (*expected.failed && failing == steps.end()) return "failed: expected true, got false (no node failed)";
    if (!*expected.failed && failing != steps.end())
        return fmt::format("failed: expected false, got true (node '{}' failed: {})", failing->node_id,
                           failing->error.empty() ? std::string("no message") : failing->error);
    return std::nullopt;
}

Failure check_nodes(const Expected& expected, const std::vector<model::TestStep>& steps) {
    for (const auto& [id, want] : expected.nodes) {
        // The wanted status is checked before the steps are searched, so a mistyped one is
        // reported even for a node that did not run.
        if (want != "ok" && want != "drop" && want != "error" && want != "fail")
            return fmt::format("nodes.{}: unknown status '{}' (use ok, drop, error or fail)", id, want);
        bool ran = false;
        // A node may have several steps and each of them has to meet the status: `ok`, `ok`,
        // `drop` against a wanted `ok` fails at the third.
        for (const auto& step : steps) {
            if (step.node_id != id) continue;
            ran = true;
            // An expected fail is also met by an error, not the reverse.
            if (step.status == want || (want == "fail" && step.status == "error")) continue;
            return fmt::format("nodes.{}: expected {}, got {}{}", id, want, step.status,
                               step.error.empty() ? std::string() : fmt::format(" ({})", step.error));
        }
        if (!ran) return fmt::format("nodes.{}: expected {}, the node did not run", id, want);
    }
    return std::nullopt;
}

// Sinks are judged by the records they received, other nodes by the output of their steps. One
// matching candidate is enough, unlike the node statuses, which must hold for every step.
Failure check_output(const model::FlowDoc& doc, const Expected& expected, const std::vector<model::TestStep>& steps,
                     const nlohmann::json& effects) {
    for (const auto& [id, want] : expected.output) {
        const auto node = std::find_if(doc.nodes.begin(), doc.nodes.end(), [&](const auto& n) { return n.id == id; });
        std::vector<nlohmann::json> candidates;
        // `node` is not compared with `end()` because `unknown_expected_node` has already turned
        // away ids that the document lacks.
        if (node->type == "sink") {
            for (const auto& effect : effects)
                if (string_member_is(effect, "node_id", id)) candidates.push_back(record_of(effect));
            if (candidates.empty()) return fmt::format("output.{}: the sink received no record", id);
        } else {
            for (const auto& step : steps)
                if (step.node_id == id && step.output) candidates.push_back(*step.output);
            if (candidates.empty())
                return fmt::format("output.{}: the node emitted nothing (it did not run, or dropped the record)", id);
        }
        const std::string path = "output." + id;
        Failure first;
        bool matched = false;
        for (const auto& candidate : candidates) {
            auto mismatch = json_subset_match(want, candidate, path);
            if (!mismatch) {
                matched = true;
                break;
            }
            // Only the first mismatch is kept for the message. It is set whenever no candidate
            // matched, since the list is not empty by then, so it can be dereferenced below.
            if (!first) first = std::move(mismatch);
        }
        if (matched) continue;
        if (candidates.size() == 1) return first;
        return fmt::format("{} (none of the {} records matched; first shown)", *first, candidates.size());
    }
    return std::nullopt;
}

// Each entry searches the effects from the start, so one effect can satisfy several entries.
Failure check_sink_effects(const Expected& expected, const nlohmann::json& effects) {
    for (std::size_t index = 0; index < expected.sink_effects.size(); ++index) {
        const auto& entry = expected.sink_effects[index];
        const std::string path = fmt::format("sink_effects[{}]", index);
        const std::string record_path = path + ".record";
        std::vector<const nlohmann::json*> candidates;
        // The search moves this position past every effect it returns, which is what brings the
        // loop below to its end.
        std::size_t next = 0;
        while (const auto* effect = next_matching_effect(effects, entry, next)) candidates.push_back(effect);
        std::uint64_t matches = 0;
        for (const auto* effect : candidates)
            if (!entry.record || !json_subset_match(*entry.record, record_of(*effect), record_path)) ++matches;
        // A given count must be met exactly, so 0 demands that nothing matches and 2 fails on
        // three matches. Without a count at least one match is needed.
        if (entry.count) {
            if (matches != *entry.count)
                return fmt::format("{}.count: expected {}, got {}", path, *entry.count, matches);
            continue;
        }
        if (matches > 0) continue;
        // No candidate matched here, so comparing the first one again is certain to give a
        // mismatch text. The candidates passed the node and sink filters, which makes the record
        // the point at fault.
        if (!candidates.empty() && entry.record)
            return json_subset_match(*entry.record, record_of(*candidates.front()), record_path);
        // An asterisk stands for a filter that the entry leaves open.
        return fmt::format("{}: no sink effect for node_id {} sink {}", path, entry.node_id.value_or("*"),
                           entry.sink.value_or("*"));
    }
    return std::nullopt;
}

// The rows seeded so far, deleted again when the case ends however it ends.
class SeededRows {
public:
    explicit SeededRows(lookups::LookupStore& store) : store_(store) {}
    // A copy would delete the same rows a second time, and possibly while the case still needs
    // them.
    SeededRows(const SeededRows&) = delete;
    SeededRows& operator=(const SeededRows&) = delete;
    ~SeededRows() {
        // The result is dropped because a destructor cannot return it, and the verdict of the case
        // is already settled.
        for (const auto& [table, keys] : seeded_) (void)store_.delete_entries(table, keys);
    }

    Failure seed(const std::map<std::string, std::vector<release::form_detail::CaseRow>>& tables) {
        for (const auto& [table, rows] : tables) {
            std::vector<release::LookupRow> entries;
            std::vector<std::string> keys;
            for (const auto& row : rows) {
                entries.push_back(release::LookupRow{row.key, row.values});
                keys.push_back(row.key);
            }
            if (auto written = store_.upsert_entries(table, entries); !written)
                return fmt::format("lookups.{}: {} (declare the table in lookups/{}.schema.json)", table,
                                   written.error().message, table);
            // Noted only after the write succeeded: if the third table fails, the destructor
            // deletes the rows of the first two.
            seeded_.emplace_back(table, std::move(keys));
        }
        return std::nullopt;
    }

private:
    lookups::LookupStore& store_;
    std::vector<std::pair<std::string, std::vector<std::string>>> seeded_;
};

}  // namespace

// `next` is both input and output: it starts at 0 and is left one past the effect returned. With
// matches at 0 and 2 of three effects, the calls leave it at 1, then 3, and the third call returns
// null. A filter that is not set lets every effect through, and two set filters must both hold.
// The pointer leads into `effects`, which must not change while it is in use.
const nlohmann::json* next_matching_effect(const nlohmann::json& effects, const EffectExpect& expect,
                                           std::size_t& next) {
    if (!effects.is_array()) return nullptr;
    while (next < effects.size()) {
        const auto& effect = effects[next++];
        if (expect.node_id && !string_member_is(effect, "node_id", *expect.node_id)) continue;
        if (expect.sink && !string_member_is(effect, "sink", *expect.sink)) continue;
        return &effect;
    }
    return nullptr;
}

// GCC 12 at the sanitizers' -O1 sees this frame's cleanup path pair Asio's
// recycling frame allocator with its sized delete, as in run_flow_test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<std::optional<std::string>> run_test_case(const FlowTestContext& context,
                                                                 const model::FlowDoc& doc, const Case& test,
                                                                 lookups::LookupStore& lookups) {
    const auto* source = find_source(doc, test.source);
    if (source == nullptr)
        co_return fmt::format("source: no enabled source node has the id or match key '{}'", test.source);
    if (auto unknown = unknown_expected_node(doc, test.expected)) co_return unknown;

    // Declared before seeding starts, so that a failure halfway through still removes the tables
    // already written.
    SeededRows seeded(lookups);
    if (auto failed = seeded.seed(test.lookups)) co_return failed;

    std::optional<nlohmann::json> input;
    // A JSON null as input is treated like no input at all.
    if (test.input && !test.input->is_null()) input = *test.input;
    // Only a starting value, so that the result can be assigned inside the try block and read
    // after it. When the run throws it is still in place, which is why `threw` is tested before
    // `ran`.
    Refusable<FlowTestResult> ran = refuse(FlowTestRefusal::Kind::invalid_input, "");
    std::optional<std::string> threw;
    try {
        ran = co_await run_flow_test(context, doc, source->id, std::move(input));
    } catch (const executor::NodeThrew& e) {
        // This handler stands first so that the node's id gets into the message; the general one
        // below has only the text of the exception.
        threw = fmt::format("node '{}' threw: {}", e.node_id, e.what());
    } catch (const std::exception& e) {
        threw = e.what();
    }
    if (threw) co_return threw;
    if (!ran) {
        const auto& refusal = ran.error();
        if (refusal.kind == FlowTestRefusal::Kind::flow_issues) {
            // Issues are joined on one line, for instance `node 'a': bad type; no sink`, where the
            // second has no node id.
            std::string joined;
            for (const auto& issue : refusal.issues) {
                if (!joined.empty()) joined += "; ";
                joined += issue_text(issue);
            }
            co_return "the source does not compile: " + joined;
        }
        // A node whose settings passed the check but did not build.
        if (refusal.kind == FlowTestRefusal::Kind::graph_error) co_return "the source does not compile: " + refusal.message;
        co_return refusal.message;
    }
    // The first failing check ends the case, so its order decides which message is seen: the
    // overall outcome, then statuses, outputs and sink effects.
    if (auto failed = check_failed(test.expected, ran->steps)) co_return failed;
    if (auto failed = check_nodes(test.expected, ran->steps)) co_return failed;
    if (auto failed = check_output(doc, test.expected, ran->steps, ran->sink_effects)) co_return failed;
    co_return check_sink_effects(test.expected, ran->sink_effects);
}
#pragma GCC diagnostic pop

}  // namespace kelm::pipeline::flow_test
