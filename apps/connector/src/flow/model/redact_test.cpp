#include <string>

#include <gtest/gtest.h>

#include "flow/model/pipeline_model_test_support.hpp"
#include "privacy/masking.hpp"

// Free texts (failure messages, last errors) as the engine masks them.
namespace kelm::pipeline::model {
namespace {

using RedactTest = testing::MaskingFixture;

TEST_F(RedactTest, SecretValuesFirstThenValuePatterns) {
    hold_secret("hunter22");
    // The second pattern only matches what the secret step left behind.
    install_mask({"regex:SN-\\d+", "regex:\\*\\*\\*!"});
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing to hide", "nothing to hide"},
        {"", ""},
        {"login hunter22 failed, retried hunter22", "login *** failed, retried ***"},
        {"serial SN-42 rejected", "serial *** rejected"},
        {"hunter22 on SN-7", "*** on ***"},
        {"hunter22!", "***"},
    };
    for (const auto& c : cases) EXPECT_EQ(privacy::redact_text(c.text), c.expected) << c.text;
}

TEST_F(RedactTest, WithoutMaskingConfiguredTheTextComesBackEqual) {
    EXPECT_EQ(privacy::redact_text("token hunter22"), "token hunter22");
    hold_secret("hunter22");
    EXPECT_EQ(privacy::redact_text("token hunter22"), "token ***");
}

}  // namespace
}  // namespace kelm::pipeline::model
