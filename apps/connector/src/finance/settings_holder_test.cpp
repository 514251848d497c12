#include "finance/settings_holder.hpp"

#include <gtest/gtest.h>

namespace kelm::finance {
namespace {

// One process, one holder: the defaults are read before anything is
// installed, and the first installation is the one that stays.
TEST(FinanceSettingsHolder, DefaultsUntilInstalledThenTheFirstInstallationStays) {
    const FinanceConfig before = finance_settings();
    EXPECT_TRUE(before.cases.auto_clear);
    EXPECT_TRUE(before.cases.digest.enabled);
    EXPECT_EQ(before.cases.digest.time, "08:00");
    EXPECT_FALSE(before.cases.digest.timezone);
    EXPECT_FALSE(before.cases.digest.weekdays_only);
    EXPECT_EQ(before.approvals.sweep_secs, 5U);
    EXPECT_EQ(before.approvals.max_resume_attempts, 5U);
    EXPECT_EQ(before.go_live.approver_role, "admin");
    EXPECT_EQ(before.go_live.ttl_hours, 72U);

    FinanceConfig first;
    first.cases.auto_clear = false;
    first.cases.digest.timezone = "Asia/Jakarta";
    EXPECT_TRUE(install_finance_settings(first));
    FinanceConfig second;
    second.cases.digest.time = "09:30";
    EXPECT_FALSE(install_finance_settings(second));
    EXPECT_EQ(finance_settings(), first);
}

}  // namespace
}  // namespace kelm::finance
