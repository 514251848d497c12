/*
 * Checks the code, status, text and JSON reply of package failures against fixed expectations. A
 * table drives one row per kind through both the error's own methods and package_error_reply(), so
 * the two cannot drift apart. Further tests cover the cut after five named uses and the audit call
 * made before a reply is returned.
 */
#include "packages/package_error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::packages {
namespace {

// Nodes are numbered from zero, so sample_uses(7) yields n0 to n6 and a test can tell from a name
// where a list was cut.
std::vector<FlowRef> sample_uses(std::size_t n) {
    std::vector<FlowRef> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({"n" + std::to_string(i), "main", "pkg:com.example.pack/enrich", "subflow"});
    return out;
}

TEST(PackageError, CodesStatusesAndTexts) {
    struct Case {
        PackageError error;
        const char* code;
        int status;
        std::string text;
    };
    // A new kind needs a row here; nothing derives the table from the enum. The two-version rows
    // use different values, so swapped items would show up in the text.
    const Case cases[] = {
        {PackageError::malformed("m"), "malformed", 422, "m"},
        {PackageError::invalid({"a", "b"}), "invalid", 422, "the package is invalid: a; b"},
        {PackageError::bad_signature("s"), "bad_signature", 422, "s"},
        {PackageError::unsigned_refused("u"), "unsigned_refused", 403, "u"},
        {PackageError::requires_newer("9.0.0", "2.2.0"), "requires", 422,
         "the package needs kelm-loom 9.0.0 or newer; this is 2.2.0"},
        {PackageError::already_installed("1.0.0"), "already_installed", 409,
         "already installed (version 1.0.0): upgrade it instead"},
        {PackageError::not_installed("com.a.b"), "not_installed", 404, "package 'com.a.b' is not installed"},
        {PackageError::not_newer("1.0.0", "1.1.0"), "not_newer", 409,
         "version 1.0.0 is not newer than the installed 1.1.0"},
        {PackageError::conflict({"x", "y"}), "conflict", 409, "cannot install: x; y"},
        {PackageError::in_use({{"third", "main", "pkg:com.example.pack/enrich", "subflow"}}), "in_use", 409,
         "a deployed flow still uses it: third (flow 'main', subflow pkg:com.example.pack/enrich)"},
        {PackageError::catalogue_unavailable("c"), "catalogue_unavailable", 502, "c"},
        {PackageError::io("i"), "io", 500, "i"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        // The streamed code word tells which row failed, since the loop gives no other hint.
        EXPECT_EQ(c.error.status(), c.status) << c.code;
        EXPECT_EQ(c.error.text(), c.text) << c.code;
        const auto reply = package_error_reply(c.error);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body["ok"], false);
        EXPECT_EQ(reply.body["code"], c.code);
        EXPECT_EQ(reply.body["error"], c.text);
    }
    // Three members means just ok, code and error. requires_newer is included because it stores
    // two items that must not leak into the reply as a list.
    EXPECT_EQ(package_error_reply(PackageError::malformed("m")).body.size(), 3u);
    EXPECT_EQ(package_error_reply(PackageError::requires_newer("9.0.0", "2.2.0")).body.size(), 3u);
    EXPECT_EQ(package_error_reply(PackageError::invalid({"a", "b"})).body["errors"], nlohmann::json({"a", "b"}));
    EXPECT_EQ(package_error_reply(PackageError::conflict({"x"})).body["conflicts"], nlohmann::json({"x"}));
}

TEST(PackageError, InUseNamesFiveAndCountsTheRest) {
    // Seven is two past the limit: n0 to n4 are named, n5 and n6 are only counted.
    const auto seven = PackageError::in_use(sample_uses(7));
    const std::string text = seven.text();
    EXPECT_NE(text.find("n4 (flow 'main', subflow pkg:com.example.pack/enrich)"), std::string::npos);
    // The trailing space matches how a node name is followed by its bracket in the text.
    EXPECT_EQ(text.find("n5 "), std::string::npos);
    EXPECT_TRUE(text.ends_with(" and 2 more")) << text;
    const auto reply = package_error_reply(seven);
    // The cut applies to the text alone; the JSON list keeps all seven, down to n6 at index 6.
    ASSERT_EQ(reply.body["in_use"].size(), 7u);
    EXPECT_EQ(reply.body["in_use"][6],
              (nlohmann::json{{"node", "n6"}, {"flow", "main"}, {"kind", "subflow"},
                              {"target", "pkg:com.example.pack/enrich"}}));
    // Exactly five is the boundary: the last one is still named and no count follows.
    const std::string five = PackageError::in_use(sample_uses(5)).text();
    EXPECT_EQ(five.find(" more"), std::string::npos);
    EXPECT_NE(five.find("n4 "), std::string::npos);
}

TEST(PackageError, AuditedReplySetsTheErrorDetailFirst) {
    // Any type with a fitting set() serves the template; this one records its calls in order.
    struct Audit {
        std::vector<std::pair<std::string, nlohmann::json>> set_calls;
        void set(std::string key, nlohmann::json value) { set_calls.emplace_back(std::move(key), std::move(value)); }
    } audit;
    const auto reply = package_error_audited(audit, PackageError::not_installed("com.a.b"));
    EXPECT_EQ(reply.status, 404);
    // Exactly one call is expected, carrying the same text as the reply.
    ASSERT_EQ(audit.set_calls.size(), 1u);
    EXPECT_EQ(audit.set_calls[0].first, "error");
    EXPECT_EQ(audit.set_calls[0].second, "package 'com.a.b' is not installed");
}

}  // namespace
}  // namespace kelm::packages
