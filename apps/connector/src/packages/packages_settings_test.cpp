/*
 * Checks the process-wide settings and the catalogue address check.
 */
#include "packages/packages_settings.hpp"

#include <gtest/gtest.h>

namespace kelm::packages {
namespace {

TEST(PackagesSettings, DefaultsUntilSetThenACopy) {
    // The defaults hold only if nothing in this process stored a section earlier. The value is
    // kept so that the last line can put it back, as the slot outlives the test.
    const auto before = packages_settings();
    EXPECT_EQ(before.catalogue_url, release::kDefaultCatalogueUrl);
    EXPECT_FALSE(before.allow_unsigned);
    release::PackagesConfig changed;
    changed.allow_unsigned = true;
    changed.trusted_publishers.push_back({"acme", "key"});
    set_packages_settings(changed);
    EXPECT_EQ(packages_settings(), changed);
    set_packages_settings(before);
}

TEST(CatalogueBaseUrl, TrimsAndRefusesWhatIsNoCatalogue) {
    auto url = catalogue_base_url("  https://catalogue.example.com/api/packages \n");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, "https://catalogue.example.com/api/packages");
    // Blank text counts as empty because trimming comes first.
    for (const char* empty : {"", "  \t"}) {
        auto r = catalogue_base_url(empty);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), PackageErrorKind::catalogue_unavailable);
        EXPECT_EQ(r.error().text(), "no catalogue is configured (packages.catalogue_url is empty): install from a file");
    }
    // Gets past the empty check and fails in the URL parser, whose message follows the setting's
    // name.
    auto bad = catalogue_base_url("not a url");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().status(), 502);
    EXPECT_TRUE(bad.error().text().starts_with("packages.catalogue_url: ")) << bad.error().text();
}

}  // namespace
}  // namespace kelm::packages
