// Polled queries (ClickHouse and PostgreSQL) run as one adapter per schedule:
// the grouping that turns a section's query list into those adapters.
#pragma once

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kelm::sources {

// Queries grouped by their schedule text as written: groups in order of
// their first query, "{prefix}-main" for the unscheduled group,
// "{prefix}-sched-{i}" for the group at position i.
struct QueryGroup {
    std::string name;
    std::optional<std::string> schedule;
    std::vector<std::string> ids;
};
template <typename Query>
std::vector<QueryGroup> group_queries(std::string_view prefix, const std::vector<Query>& queries) {
    std::vector<QueryGroup> groups;
    for (const auto& q : queries) {
        auto it =
            std::find_if(groups.begin(), groups.end(), [&](const QueryGroup& g) { return g.schedule == q.schedule; });
        if (it == groups.end()) {
            QueryGroup g;
            g.schedule = q.schedule;
            g.name = q.schedule ? fmt::format("{}-sched-{}", prefix, groups.size()) : fmt::format("{}-main", prefix);
            groups.push_back(std::move(g));
            it = std::prev(groups.end());
        }
        it->ids.push_back(q.id);
    }
    return groups;
}

}  // namespace kelm::sources
