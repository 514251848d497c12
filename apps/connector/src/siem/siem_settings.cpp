#include "siem/siem_settings.hpp"

#include <array>

namespace kelm::siem {

std::string_view siem_sink_kind(const SiemSinkConfig& s) {
    static constexpr std::array<std::string_view, 4> words = {"syslog", "splunk_hec", "elastic", "webhook"};
    return words[s.index()];
}

}  // namespace kelm::siem
