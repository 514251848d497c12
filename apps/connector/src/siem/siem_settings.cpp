#include "siem/siem_settings.hpp"

#include <array>
#include <utility>

namespace kelm::siem {

std::string_view siem_sink_kind(const SiemSinkConfig& s) {
    static constexpr std::array<std::string_view, 4> words = {"syslog", "splunk_hec", "elastic", "webhook"};
    return words[s.index()];
}

Result<std::vector<SinkConfig>> read_sink_list(core::ValueSource& src) {
    auto null = core::record_detail::at_plain_null(src);
    if (!null) return fail(std::move(null.error()));
    if (*null) {
        if (auto r = src.read_null("a sequence"); !r) return fail(std::move(r.error()));
        return std::vector<SinkConfig>{};
    }
    // Strict for the elements only: each sink still reads its own keys with
    // its own policy.
    return core::read_value<std::vector<SinkConfig>>(src, core::NullPolicy::strict);
}

}  // namespace kelm::siem
