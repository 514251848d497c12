#include "iam/route_rule.hpp"

#include <algorithm>
#include <utility>

#include "core/path_pattern_index.hpp"
#include "iam/api_routes.hpp"

namespace kelm::iam {
namespace {

// The rows of the route declarations that are rules, in their order.
const std::vector<RouteRule>& rule_rows() {
    static const std::vector<RouteRule> out = [] {
        std::vector<RouteRule> rows;
        for (const ApiRoute& route : api_routes())
            if (route.rule == RuleSource::row)
                rows.push_back(RouteRule{route.method, route.pattern, route.min_role, route.action});
        return rows;
    }();
    return out;
}

// Splits at every '/' keeping empty segments: "/a/" gives "", "a", "".
template <class F>
void for_each_segment(std::string_view path, F&& f) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            f(path.substr(start));
            return;
        }
        f(path.substr(start, slash - start));
        start = slash + 1;
    }
}

std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    // The segment before the first slash and one after each.
    out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
    for_each_segment(path, [&](std::string_view s) { out.push_back(s); });
    return out;
}

// The rows of one method filed by the path segments after the root.
struct MethodRules {
    std::string_view method;
    core::PathPatternIndex index;
};

std::vector<MethodRules> build_rule_index() {
    std::vector<MethodRules> out;
    std::vector<core::PathPatternIndex::Segment> segments;
    const std::vector<RouteRule>& table = rule_rows();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const RouteRule& rule = table[i];
        auto it = std::ranges::find(out, rule.method, &MethodRules::method);
        if (it == out.end()) it = out.insert(out.end(), MethodRules{rule.method, {}});
        segments.clear();
        bool root = true;
        for_each_segment(rule.pattern, [&](std::string_view segment) {
            // Every pattern starts at the root: its first segment is empty.
            if (std::exchange(root, false)) return;
            const bool capture = !segment.empty() && segment.front() == '{';
            segments.push_back({capture ? core::PathPatternIndex::SegmentKind::one
                                        : core::PathPatternIndex::SegmentKind::literal,
                                segment});
        });
        it->index.add(i, segments);
    }
    return out;
}

// The segment count of a row that fits `request`, with its captures; none
// when it does not fit.
std::optional<std::size_t> fit_rule(const RouteRule& rule, std::span<const std::string_view> request,
                                    std::vector<std::string_view>& params) {
    params.clear();
    std::size_t index = 0;
    std::size_t literals = 0;
    bool fits = true;
    for_each_segment(rule.pattern, [&](std::string_view segment) {
        if (!fits) return;
        if (index >= request.size()) {
            fits = false;
            return;
        }
        const std::string_view actual = request[index++];
        if (!segment.empty() && segment.front() == '{') {
            if (actual.empty())
                fits = false;
            else
                params.push_back(actual);
        } else if (segment == actual) {
            ++literals;
        } else {
            fits = false;
        }
    });
    if (!fits || index != request.size()) return std::nullopt;
    return literals;
}

}  // namespace

std::span<const RouteRule> RouteRule::table() {
    return rule_rows();
}

std::optional<RouteMatch> RouteRule::lookup(std::string_view method, std::string_view path) {
    if (path == "/mcp" || path.starts_with("/mcp/")) return RouteMatch{Role::Viewer, {}, {}};
    if (path.starts_with("/mock/")) return RouteMatch{Role::Operator, {}, {}};
    // Every row's pattern starts at the root.
    if (!path.starts_with('/')) return std::nullopt;
    const std::string_view name = method == "HEAD" ? std::string_view("GET") : method;
    static const std::vector<MethodRules> by_method = build_rule_index();
    const auto rules = std::ranges::find(by_method, name, &MethodRules::method);
    if (rules == by_method.end()) return std::nullopt;

    const std::vector<std::string_view> request = split_segments(path);
    // The row with the most literal segments wins; between equals the first
    // in table order.
    std::optional<std::size_t> best;
    std::size_t best_literals = 0;
    std::vector<std::string_view> best_params;
    std::vector<std::string_view> params;
    rules->index.for_each_candidate(std::span(request).subspan(1), [&](std::size_t i) {
        const auto literals = fit_rule(rule_rows()[i], request, params);
        if (!literals) return;
        if (!best || *literals > best_literals || (*literals == best_literals && i < *best)) {
            best = i;
            best_literals = *literals;
            best_params = params;
        }
    });
    if (!best) return std::nullopt;
    const RouteRule& rule = rule_rows()[*best];
    RouteMatch match{rule.min_role, std::string(rule.action), {}};
    match.params.assign(best_params.begin(), best_params.end());
    return match;
}

}  // namespace kelm::iam
