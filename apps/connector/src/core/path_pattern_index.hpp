// Files the patterns of a route table under their first two path segments,
// so that a lookup tries only the few patterns a path could match instead
// of every row. It only narrows: the caller still checks each candidate and
// breaks ties itself.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace kelm::core {

class PathPatternIndex {
public:
    enum class SegmentKind { literal, one, rest };  // text, one segment, one or more segments
    struct Segment {
        SegmentKind kind = SegmentKind::literal;
        std::string_view text;  // the literal's text
    };

    // Files pattern `id`; `segments` follow the root's '/'.
    void add(std::size_t id, std::span<const Segment> segments);

    // Calls `visit(id)` once for every pattern that could match a path of
    // these segments (after the root's '/'), in no particular order.
    template <class Visit>
    void for_each_candidate(std::span<const std::string_view> path, Visit&& visit) const {
        auto each = [&](const std::vector<std::size_t>& ids) {
            for (const std::size_t id : ids) visit(id);
        };
        auto second = [&](const Second& s) {
            if (path.size() < 2) return each(s.absent);
            if (auto it = s.literal.find(path[1]); it != s.literal.end()) each(it->second);
            each(s.any);
        };
        if (path.empty()) {
            each(absent_first_);
        } else {
            if (auto it = literal_first_.find(path[0]); it != literal_first_.end()) second(it->second);
            second(any_first_);
        }
        each(always_);
    }

private:
    // The patterns sharing a first segment, by their second.
    struct Second {
        TextMap<std::vector<std::size_t>> literal;
        std::vector<std::size_t> any;     // a one-segment capture
        std::vector<std::size_t> absent;  // the pattern ends after the first
    };
    TextMap<Second> literal_first_;
    Second any_first_;
    std::vector<std::size_t> absent_first_;
    // A rest capture among the first two segments can match any path.
    std::vector<std::size_t> always_;
};

}  // namespace kelm::core
