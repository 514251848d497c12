/*
 * Reads bundle texts put together from a fixed source and varying members, to fix which members
 * may be absent, null or unknown and which errors fail the whole record. No signature or hash is
 * involved, so the hash can be any string.
 */
#include "release/promotion/bundle.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelm::release::promotion {
namespace {

// A fragment without the outer braces, so that a case can add its members after a comma.
constexpr const char* kSource =
    R"("source":{"name":"a","environment":"","version":3,"hash":"h","created_at":"2026-10-30T10:00:00Z",)"
    R"("message":null,"actor":"ann"})";

TEST(ReadBundle, OptionalMembersAndKeysOfANewerSender) {
    struct Case {
        std::string members;
        bool lookup_data;
        bool apps;
    };
    const Case cases[] = {
        {R"("flow":{"nodes":[]})", false, false},
        {R"("flow":{"nodes":[]},"lookup_data":null,"apps":null,"signed_by":"later")", false, false},
        {R"("flow":{"nodes":[]},"lookup_data":[],"apps":{"apps":{}},"catalogue":[],"lookups":[])", true, true},
    };
    for (const auto& c : cases) {
        const std::string text = "{" + std::string(kSource) + "," + c.members + "}";
        auto bundle = read_bundle_text(text);
        ASSERT_TRUE(bundle) << text << ": " << bundle.error().with_path();
        EXPECT_EQ(bundle->source.version, 3u);
        EXPECT_FALSE(bundle->source.message);
        EXPECT_TRUE(bundle->catalogue.empty());
        // Holds for absent keys and for empty arrays alike: a missing list reads as an empty one.
        EXPECT_TRUE(bundle->lookups.empty());
        // Presence is what differs: null reads as none, while an empty array is a value, so
        // `lookup_data` is then set and empty.
        EXPECT_EQ(bundle->lookup_data.has_value(), c.lookup_data) << text;
        EXPECT_EQ(bundle->apps.has_value(), c.apps) << text;
    }
}

TEST(ReadBundle, WrongTypesAndMissingMembersFailTheRecord) {
    struct Case {
        std::string text;
        const char* message;
    };
    // A nested error carries its path, such as lookup_data[0] for the first table, so the sender
    // can find the faulty member.
    const Case cases[] = {
        {"{" + std::string(kSource) + "}", "missing field `flow`"},
        {R"({"flow":{"nodes":[]}})", "missing field `source`"},
        {"{" + std::string(kSource) + R"(,"flow":{"nodes":[]},"catalogue":{}})", "catalogue: invalid type"},
        {"{" + std::string(kSource) + R"(,"flow":{"nodes":[]},"lookup_data":[{"table":"t"}]})",
         "lookup_data[0]: missing field `rows`"},
        {R"({"source":{"name":"a","environment":"","version":3,"hash":"h","created_at":"t"},"flow":{}})",
         "source: missing field `actor`"},
    };
    for (const auto& c : cases) {
        auto bundle = read_bundle_text(c.text);
        ASSERT_FALSE(bundle) << c.text;
        EXPECT_NE(bundle.error().with_path().find(c.message), std::string::npos) << bundle.error().with_path();
    }
}

}  // namespace
}  // namespace kelm::release::promotion
