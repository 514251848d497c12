// Test helpers of the flow model's tests: masking rules and registered
// secret values installed for one test and removed after it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "privacy/masking.hpp"
#include "privacy/privacy_settings.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::model::testing {

// Holds the process-wide masking for the life of one test.
class MaskingFixture : public ::testing::Test {
protected:
    void TearDown() override {
        privacy::set_privacy_rules({});
        secrets::release_secret_value("test:pipeline-model");
    }

    // The `privacy.mask` entries ("regex:..." value patterns among them).
    static void install_mask(std::vector<std::string> mask) {
        auto rules = privacy::build_privacy_rules(privacy::PrivacyConfig{std::move(mask)});
        ASSERT_TRUE(rules) << rules.error().message;
        privacy::set_privacy_rules(std::move(*rules));
    }

    static void hold_secret(const std::string& value) { secrets::hold_secret_value("test:pipeline-model", value); }
};

}  // namespace kelm::pipeline::model::testing
