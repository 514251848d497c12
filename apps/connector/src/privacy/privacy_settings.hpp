// Settings of the masking of personal data wherever the service shows data
// (traces, dead letters, event and job logs): one list of mask entries,
// presets, field-name patterns and "regex:" value patterns, kept as written.
// The loader turns them into the process-wide masking patterns.
#pragma once

#include <string>
#include <vector>

#include "core/record.hpp"

namespace kelm::privacy {

struct PrivacyConfig {
    std::vector<std::string> mask;
    bool operator==(const PrivacyConfig&) const = default;
};

}  // namespace kelm::privacy

namespace kelm::core {

template <>
struct RecordInfo<privacy::PrivacyConfig> {
    static constexpr std::string_view name = "PrivacyConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("mask", &privacy::PrivacyConfig::mask)};
};

}  // namespace kelm::core
