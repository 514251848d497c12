// Records and settings the generator's tests share.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ai/ai_settings.hpp"
#include "core/machine_record.hpp"

namespace kelm::ai::testing {

// A record of machine "m1" of source "opcua" with the given metadata object.
inline core::CanonicalMachineData sample_record(std::string_view metadata_json = "{\"temp\":21.5}") {
    auto record = core::decode_record_json(
        R"({"source":"opcua","timestamp":"2024-05-01T10:00:00.250Z","machine":{"id":"m1"},"status":{"state":"running"},"metadata":)" +
        std::string(metadata_json) + "}");
    EXPECT_TRUE(record) << record.error().message;
    return record ? *record : core::CanonicalMachineData{};
}

inline AiConfig enabled_config(std::string base_url) {
    AiConfig config;
    config.enabled = true;
    config.api_key = "sk-test-key";
    config.base_url = std::move(base_url);
    return config;
}

}  // namespace kelm::ai::testing
