/*
 * Turns the route declarations into one ordered table and finds the row for a raw request path and
 * method. The table is built once, and its row numbers serve as route identities elsewhere, so its
 * order matters. A RouteMatcher groups the rows by pattern; for a request, its index proposes
 * patterns, `fit` confirms each and reads the captures, and `match` keeps the most literal. The
 * path index it returns then leads to the method's row or to the Allow header. Segments and
 * captures are views, so the table and the request path must outlive them.
 */
#include "api/route_table.hpp"

#include <algorithm>

namespace kelm::api {
namespace {

std::vector<RouteDef> routed_rows() {
    std::vector<RouteDef> out;
    for (const iam::ApiRoute& route : iam::api_routes()) {
        if (route.mode == RouteMode::unrouted) continue;
        out.push_back(RouteDef{iam::route_group_number(route.group), route.group, route.method, route.pattern,
                               route.body_limit, route.mode});
    }
    // Stable, so rows of one group keep their declaration order, which decides ties in `match` and
    // the order of the Allow header.
    std::ranges::stable_sort(out, {}, &RouteDef::group);
    return out;
}

// The path must start with a slash, as the first byte is skipped unread; on an empty path substr
// would throw. A trailing slash yields an empty last segment: "/a/b/" gives "a", "b" and "", while
// "/" gives a single "".
std::vector<std::string_view> split_after_root(std::string_view path) {
    std::vector<std::string_view> out;
    // One segment after each slash: room for all of them at once.
    out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));
    std::size_t start = 1;
    while (true) {
        const std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

// The numbers are an order, not just labels: ranks are compared as integers, and the lower one
// wins.
enum SegmentKind { kLiteral = 0, kCapture = 1, kRest = 2 };

SegmentKind kind_of(std::string_view segment) {
    // Must come before the test for "{", which a rest capture passes as well.
    if (segment.starts_with("{*")) return kRest;
    if (segment.starts_with("{")) return kCapture;
    return kLiteral;
}

core::PathPatternIndex::SegmentKind index_kind(SegmentKind kind) {
    using Kind = core::PathPatternIndex::SegmentKind;
    return kind == kLiteral ? Kind::literal : kind == kCapture ? Kind::one : Kind::rest;
}

// Only for capture segments, as the bytes are cut unchecked: "{name}" gives "name", "{*rest}"
// gives "rest".
std::string_view capture_name(std::string_view segment) {
    segment.remove_prefix(segment.starts_with("{*") ? 2 : 1);
    segment.remove_suffix(1);
    return segment;
}

}  // namespace

std::span<const RouteDef> route_table() {
    // Filled on the first call and not changed afterwards, so spans, row references and indexes
    // taken from it stay valid.
    static const std::vector<RouteDef> routes = routed_rows();
    return routes;
}

// Compares the pattern's own text and matches no paths: "/api/hooks/{name}" is found,
// "/api/hooks/x" is not.
std::optional<std::size_t> route_index(std::string_view method, std::string_view pattern) {
    const auto routes = route_table();
    for (std::size_t i = 0; i < routes.size(); ++i)
        if (routes[i].method == method && routes[i].pattern == pattern) return i;
    return std::nullopt;
}

bool is_auth_path(std::string_view path) {
    // The lengths sort out near misses: "/apix" has five bytes, fails both prefixes and is not
    // "/mock", so it is not guarded. "/metrics" counts only as a whole, so "/metrics/x" is not
    // guarded either.
    if (path.size() == 4) return path == "/api" || path == "/mcp";
    if (path.size() == 8 && path == "/metrics") return true;
    if (path.size() < 5) return false;
    if (path.starts_with("/api/") || path.starts_with("/mcp/")) return true;
    if (path.size() == 5) return path == "/mock";
    return path.starts_with("/mock/");
}

RouteMatcher::RouteMatcher(std::span<const RouteDef> routes) : routes_(routes) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
        PathEntry* entry = nullptr;
        for (auto& p : paths_)
            if (p.pattern == routes[i].pattern) entry = &p;
        if (entry == nullptr) {
            // Paths are numbered by first appearance in the table, which `match` uses to break
            // ties. The pointer is taken after push_back, since growing the vector moves its
            // entries.
            paths_.push_back(PathEntry{routes[i].pattern, split_after_root(routes[i].pattern), {}});
            entry = &paths_.back();
        }
        entry->routes.push_back(i);
    }
    std::vector<core::PathPatternIndex::Segment> segments;
    for (std::size_t index = 0; index < paths_.size(); ++index) {
        segments.clear();
        // One rank per path, under the same index as in paths_. "/a/{x}/{*rest}" becomes 0, 1, 2.
        std::vector<int>& rank = ranks_.emplace_back();
        for (const std::string_view segment : paths_[index].segments) {
            const SegmentKind kind = kind_of(segment);
            segments.push_back({index_kind(kind), segment});
            // A rest capture ends the pattern: nothing after it is compared.
            if (rank.empty() || rank.back() != kRest) rank.push_back(static_cast<int>(kind));
        }
        index_.add(index, segments);
    }
}

std::optional<PathMatch> RouteMatcher::fit(std::size_t index, std::span<const std::string_view> request,
                                           std::string_view path) const {
    const PathEntry& entry = paths_[index];
    PathMatch candidate{index, {}};
    std::size_t i = 0;
    for (; i < entry.segments.size(); ++i) {
        const std::string_view segment = entry.segments[i];
        const SegmentKind kind = kind_of(segment);
        if (kind == kRest) {
            // The rest of the path, slashes included, at least one byte.
            if (i >= request.size()) return std::nullopt;
            // Works only because the request segments are views into this same `path`. For
            // "/x/{*rest}" and "/x/a/b" the offset is 3 and the rest "a/b"; for "/x/" nothing is
            // left, so it does not fit.
            const std::size_t offset = static_cast<std::size_t>(request[i].data() - path.data());
            const std::string_view rest = path.substr(offset);
            if (rest.empty()) return std::nullopt;
            candidate.params.emplace_back(capture_name(segment), rest);
            return candidate;
        }
        if (i >= request.size()) return std::nullopt;
        if (kind == kCapture) {
            if (request[i].empty()) return std::nullopt;
            candidate.params.emplace_back(capture_name(segment), request[i]);
        } else if (segment != request[i]) {
            return std::nullopt;
        }
    }
    // Segments left over mean a longer path, a trailing slash included: "/a/b/" does not fit
    // "/a/b".
    if (i != request.size()) return std::nullopt;
    return candidate;
}

std::optional<PathMatch> RouteMatcher::match(std::string_view path) const {
    if (!path.starts_with('/')) return std::nullopt;
    const std::vector<std::string_view> request = split_after_root(path);
    // The most literal pattern wins, segment by segment; between equals the
    // first in table order.
    std::optional<PathMatch> best;
    index_.for_each_candidate(request, [&](std::size_t index) {
        // Skips a candidate that could not win before the costlier fit. For "/a/b", the pattern
        // "/a/b" ranks 0, 0 and beats "/a/{x}" with 0, 1. Comparing path indexes on equal ranks
        // makes the result independent of the order in which candidates arrive.
        if (best && (ranks_[best->path_index] < ranks_[index] ||
                     (ranks_[best->path_index] == ranks_[index] && best->path_index < index)))
            return;
        if (auto candidate = fit(index, request, path)) best = std::move(candidate);
    });
    return best;
}

std::optional<std::size_t> RouteMatcher::route_for(std::size_t path_index, std::string_view method) const {
    const PathEntry& entry = paths_.at(path_index);
    for (const std::size_t r : entry.routes)
        if (routes_[r].method == method) return r;
    // Reached only when the path has no HEAD row of its own; the second call asks for GET, so it
    // goes no deeper. An empty result makes the router answer 405.
    if (method == "HEAD") return route_for(path_index, "GET");
    return std::nullopt;
}

std::string RouteMatcher::allow_header(std::size_t path_index) const {
    std::string out;
    for (const std::size_t r : paths_.at(path_index).routes) {
        if (!out.empty()) out += ',';
        out += routes_[r].method;
        // Names HEAD because route_for accepts it wherever GET exists; the two must change
        // together.
        if (routes_[r].method == "GET") out += ",HEAD";
    }
    return out;
}

}  // namespace kelm::api
