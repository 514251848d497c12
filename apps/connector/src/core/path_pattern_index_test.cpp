#include "core/path_pattern_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace kelm::core {
namespace {

using Kind = PathPatternIndex::SegmentKind;

std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

// "a/{x}/{*r}" read as segments: {x} one segment, {*r} the rest.
std::vector<PathPatternIndex::Segment> segments_of(std::string_view pattern) {
    std::vector<PathPatternIndex::Segment> out;
    for (const std::string_view s : split(pattern))
        out.push_back({s.starts_with("{*") ? Kind::rest : s.starts_with("{") ? Kind::one : Kind::literal, s});
    return out;
}

// Whether a pattern matches a path, by the plain rule.
bool matches(const std::vector<PathPatternIndex::Segment>& pattern, const std::vector<std::string_view>& path) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i].kind == Kind::rest) return i < path.size();
        if (i >= path.size()) return false;
        if (pattern[i].kind == Kind::literal && pattern[i].text != path[i]) return false;
    }
    return pattern.size() == path.size();
}

TEST(PathPatternIndex, EveryMatchingPatternIsACandidateAndOthersMostlyAreNot) {
    const std::vector<std::string_view> patterns = {
        "",           "api",          "api/health",      "api/health/report", "api/{id}",    "api/{id}/x",
        "api/flow",   "api/flow/{v}", "{name}",          "{name}/b",          "{*all}",      "api/{*rest}",
        "mock/{n}",   "mock/{n}/{*r}", "api/health/{x}", "{a}/{b}/{c}",       "metrics",     "api/flow/",
    };
    const std::vector<std::string_view> paths = {
        "",           "api",        "api/health", "api/health/report", "api/flow/", "api/flow/v1", "api/zz",
        "api/zz/x",   "metrics",    "mock/a",     "mock/a/b/c",        "x/b",       "x/y/z",       "api/health/z",
        "other",      "api//x",     "api/",       "/",
    };
    PathPatternIndex index;
    std::vector<std::vector<PathPatternIndex::Segment>> table;
    for (std::size_t id = 0; id < patterns.size(); ++id) {
        table.push_back(segments_of(patterns[id]));
        index.add(id, table.back());
    }
    for (const std::string_view p : paths) {
        SCOPED_TRACE(std::string(p));
        const auto path = split(p);
        std::vector<std::size_t> visited;
        index.for_each_candidate(path, [&](std::size_t id) { visited.push_back(id); });
        const std::set<std::size_t> candidates(visited.begin(), visited.end());
        EXPECT_EQ(candidates.size(), visited.size()) << "a pattern visited twice";
        for (std::size_t id = 0; id < table.size(); ++id) {
            if (!matches(table[id], path)) continue;
            EXPECT_TRUE(candidates.contains(id)) << patterns[id];
        }
    }
    // The narrowing itself: a path under api/health is never tried against
    // patterns with another literal there.
    std::set<std::size_t> tried;
    index.for_each_candidate(split("api/health"), [&](std::size_t id) { tried.insert(id); });
    for (const std::string_view other : {"api/flow", "api/flow/{v}", "metrics", "mock/{n}", "api", ""}) {
        const auto id = static_cast<std::size_t>(std::ranges::find(patterns, other) - patterns.begin());
        EXPECT_FALSE(tried.contains(id)) << other;
    }
}

}  // namespace
}  // namespace kelm::core
