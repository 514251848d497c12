// Small helpers the broker sources (MQTT, NATS) share: splitting a topic or
// subject into its levels, and the silence test of their offline records.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

namespace kelm::sources {

// "a/b/c" split on `separator`: {"a", "b", "c"}; empty levels are kept.
inline std::vector<std::string_view> split_levels(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// At least `span` has passed from `from` to `now`; an instant after now
// counts as recent.
inline bool at_least(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point now,
                     std::chrono::seconds span) {
    return from <= now && now - from >= span;
}

}  // namespace kelm::sources
