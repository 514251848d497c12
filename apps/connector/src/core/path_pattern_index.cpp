#include "core/path_pattern_index.hpp"

#include <string>

namespace kelm::core {

void PathPatternIndex::add(std::size_t id, std::span<const Segment> segments) {
    for (std::size_t i = 0; i < segments.size() && i < 2; ++i)
        if (segments[i].kind == SegmentKind::rest) return always_.push_back(id);
    if (segments.empty()) return absent_first_.push_back(id);
    Second& second = segments[0].kind == SegmentKind::literal ? literal_first_[std::string(segments[0].text)]
                                                              : any_first_;
    if (segments.size() < 2) return second.absent.push_back(id);
    if (segments[1].kind == SegmentKind::literal)
        second.literal[std::string(segments[1].text)].push_back(id);
    else
        second.any.push_back(id);
}

}  // namespace kelm::core
