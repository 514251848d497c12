/*
 * Looks up a sink's kind word by variant index, so both orders must match.
 */
#include "config/siem_config.hpp"

#include <array>

namespace kelm::config {

std::string_view siem_sink_kind(const SiemSinkConfig& s) {
    static constexpr std::array<std::string_view, 4> words = {"syslog", "splunk_hec", "elastic", "webhook"};
    return words[s.index()];
}

}  // namespace kelm::config
