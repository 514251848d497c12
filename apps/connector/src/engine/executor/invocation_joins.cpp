// The join barrier: frames that reach a join wait, grouped by the fork they
// close, until the work queue is empty; then the innermost fork's join
// fires with a merged record, or with the reason it could not merge.
#include <algorithm>
#include <expected>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/machine_record_weight.hpp"
#include "engine/executor/invocation.hpp"
#include "flow/values/record_path.hpp"
#include "nodes/join/join_node_check.hpp"

namespace kelm::pipeline::executor {

namespace {

using nodes::join::JoinMerge;
using nodes::join::PreparedJoinSettings;

// What a branch hands the join: its whole record, or the value at `pick`,
// walked as every node walks a record path.
const nlohmann::json* picked_value(const nlohmann::json& value, const std::vector<std::string>& pick,
                                   const std::string& dotted) {
    // Null when the branch has nothing at `pick`, which merged_value turns into a failure text.
    return pick.empty() ? &value : values::value_at_path(value, dotted);
}

// How deep a value nests (a scalar 0, an empty array 1), walked without
// recursion.
std::size_t nesting_depth(const nlohmann::json& value) {
    // Each pending entry carries the number of containers around it. For {"a":[1]} the object at 0
    // makes `deepest` 1, the array at 1 makes it 2, and the scalar adds nothing.
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> left{{&value, 0}};
    while (!left.empty()) {
        const auto [at, depth] = left.back();
        left.pop_back();
        if (!at->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *at) left.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// Each merge puts whole records one level down inside another: a chain of
// joins would nest a record past what the reader takes back (and what a
// copy can walk before the stack ends), and double its size at every join.
constexpr std::size_t kMaxMergedDepth = values::kMaxWrittenPathSegments + 1;
constexpr std::size_t kMaxMergedWeight = std::size_t{64} << 20;

// Takes the arrivals in the order they came. Each part is checked for depth and weight before it
// is copied in, so an oversized one is never copied, and the first problem ends the merge.
std::expected<nlohmann::json, std::string> merged_value(const std::vector<JoinArrival>& arrivals,
                                                        const PreparedJoinSettings& settings) {
    nlohmann::json merged = settings.merge == JoinMerge::object ? nlohmann::json::object() : nlohmann::json::array();
    const std::string dotted = fmt::format("{}", fmt::join(settings.pick, "."));
    std::size_t weight = 0;
    for (const auto& arrival : arrivals) {
        const auto* picked = picked_value(arrival.frame.value.get(), settings.pick, dotted);
        if (picked == nullptr)
            return std::unexpected(fmt::format("the branch from '{}' has no `{}`", arrival.from, dotted));
        // Adds the levels of `into`, one for the merged array or object itself, and the part's own
        // depth. With `into` a.b, a part 125 deep gives 2 + 1 + 125 = 128, over the limit of 127.
        if (settings.into.size() + 1 + nesting_depth(*picked) > kMaxMergedDepth)
            return std::unexpected(fmt::format("the merged record would nest deeper than {} levels", kMaxMergedDepth));
        // A running total over the branches: parts of 24 MiB bring it to 24, 48 and then 72, so
        // the third is refused.
        weight += core::json_value_weight(*picked);
        if (weight > kMaxMergedWeight)
            return std::unexpected(
                fmt::format("the merged record would hold more than {} MiB", kMaxMergedWeight >> 20));
        if (settings.merge == JoinMerge::array) {
            merged.push_back(*picked);
        } else if (merged.contains(arrival.from)) {
            return std::unexpected(fmt::format(
                "two branches arrive from '{}': an object merge needs one per feeding node (use `merge: array`)",
                arrival.from));
        } else {
            merged[arrival.from] = *picked;
        }
    }
    return merged;
}

// Puts the merged value where `into` says, in the base record.
std::expected<void, std::string> place(records::SharedValue& base, nlohmann::json merged,
                                       const std::vector<std::string>& into) {
    if (into.empty()) {
        base.set(std::move(merged));
        return {};
    }
    const auto crosses = [&] {
        return std::unexpected(fmt::format("`into` '{}' crosses a value that is not an object", fmt::join(into, ".")));
    };
    // Checked before the edit, so a refused merge leaves the base untouched.
    const nlohmann::json* probe = &base.get();
    // Each segment needs an object to stand in. The walk ends at the first missing member, since
    // the edit below creates the rest, and before the last one, whose old value is simply
    // replaced. For a.b in {"a":"text"} the second round meets a text and refuses.
    for (std::size_t i = 0; i < into.size(); ++i) {
        if (!probe->is_object()) return crosses();
        if (i + 1 == into.size()) break;
        auto it = probe->find(into[i]);
        if (it == probe->end()) break;
        probe = &*it;
    }
    nlohmann::json* at = &base.edit();
    for (std::size_t i = 0; i + 1 < into.size(); ++i) {
        auto it = at->find(into[i]);
        // Fills in missing levels: a.b in {"n":1} gives {"n":1,"a":{"b":merged}}.
        if (it == at->end()) it = at->emplace(into[i], nlohmann::json::object()).first;
        at = &*it;
    }
    (*at)[into.back()] = std::move(merged);
    return {};
}

}  // namespace

void Invocation::add_join_arrival(WorkItem item, std::optional<core::Ack> ack) {
    // Id 0 stands for a record outside any fork. Otherwise the innermost fork is taken off the
    // item, so the merged record goes on with the forks still open around it.
    std::uint64_t fork_id = 0;
    std::uint32_t branch = 0;
    if (!item.forks.empty()) {
        fork_id = item.forks.back().fork_id;
        branch = item.forks.back().branch;
        item.forks.pop_back();
    }
    JoinArrival arrival{std::move(item.frame), std::move(item.forks), std::move(ack), std::move(item.from), branch};
    // Arrivals share a join when node, fork and `undo` all agree, so two forks that pass the same
    // join node are not mixed. `item.target` must stay unmoved until this search has ended.
    for (auto& join : joins) {
        if (join.node_id == item.target && join.fork_id == fork_id && join.undo == item.undo) {
            join.arrivals.push_back(std::move(arrival));
            return;
        }
    }
    PendingJoin join{std::move(item.target), fork_id, item.undo, {}};
    join.arrivals.push_back(std::move(arrival));
    joins.push_back(std::move(join));
}

// Takes one join off the list per call; false means none was waiting. Called with work still
// queued, it would merge without the branches yet to arrive.
bool Invocation::fire_next_join() {
    if (joins.empty()) return false;
    // The highest fork id goes first, which relies on inner forks having higher ids than those
    // around them. An outer join may still lack the record that the inner one will send it.
    std::size_t pick = 0;
    for (std::size_t i = 1; i < joins.size(); ++i)
        if (joins[i].fork_id > joins[pick].fork_id) pick = i;
    PendingJoin join = std::move(joins[pick]);
    joins.erase(joins.begin() + static_cast<std::ptrdiff_t>(pick));

    // A branch of this fork failed, so nothing is merged. The waiting branches settle Done and
    // leave the verdict to the failure; true still tells the caller that a join was used up.
    if (aborted_forks.contains(join.fork_id)) {
        for (auto& arrival : join.arrivals) {
            keep_trail(std::move(arrival.frame.trace));
            if (arrival.ack) arrival.ack->settle(Verdict::Done);
        }
        return true;
    }

    const NodeSlot* slot = pipeline_->slot(join.node_id);
    const auto* spec = slot != nullptr && slot->node ? slot->node->as_join() : nullptr;
    JoinResult result;
    std::optional<nlohmann::json> merged;
    auto settings = spec != nullptr ? nodes::join::check_join_node(*spec)
                                    : Result<PreparedJoinSettings>(std::unexpected(Error("not a join node")));
    // The time-out is tested here, not by a timer: a slow branch runs to its end and the join
    // fails afterwards. Records outside a fork are exempt.
    const auto opened = fork_started.find(join.fork_id);
    if (settings && join.fork_id != 0 && opened != fork_started.end() &&
        std::chrono::steady_clock::now() - opened->second > settings->timeout) {
        result.kind = JoinResult::Kind::TimedOut;
        result.message = fmt::format("join '{}' timed out: its branches took longer than {}ms", join.node_id,
                                     settings->timeout.count());
    } else if (!settings) {
        result.kind = JoinResult::Kind::Failed;
        result.message = fmt::format("join '{}': {}", join.node_id, settings.error().message);
    } else if (auto value = merged_value(join.arrivals, *settings); !value) {
        result.kind = JoinResult::Kind::Failed;
        result.message = fmt::format("join '{}': {}", join.node_id, value.error());
    } else {
        merged = std::move(*value);
    }

    // The first arrival is the base, whose record, ack, outer forks and `from` go on. There is
    // always one, since add_join_arrival creates a join together with its first arrival.
    auto& base = join.arrivals.front();
    if (merged) {
        if (auto placed = place(base.frame.value, std::move(*merged), settings->into); !placed) {
            result.kind = JoinResult::Kind::Failed;
            result.message = fmt::format("join '{}': {}", join.node_id, placed.error());
        }
    }
    // The other branches end here, while the base's ack stays open and travels with its frame, so
    // the record settles by what happens after the join.
    for (std::size_t i = 1; i < join.arrivals.size(); ++i) {
        auto& other = join.arrivals[i];
        if (other.ack) other.ack->settle(Verdict::Done);
        keep_trail(std::move(other.frame.trace));
    }

    WorkItem item;
    item.frame = std::move(base.frame);
    item.frame.ack = std::move(base.ack);
    // A failed join is queued too, so its failure can reach the join's error port or the dead
    // letters as a failing step's does.
    item.precomputed = std::move(result);
    item.forks = std::move(base.forks);
    item.target = std::move(join.node_id);
    item.from = std::move(base.from);
    item.undo = join.undo;
    queue.push_back(std::move(item));
    return true;
}

}  // namespace kelm::pipeline::executor
