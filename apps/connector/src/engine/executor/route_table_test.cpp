/*
 * Builds small route tables from plain key lists and checks how a record finds its pipeline: the
 * machine key first, then the source-wide key, and the catch-all only on request. Both lookups run
 * against one table of overlapping keys, so each case shows which key wins. The other tests cover
 * an install without pipelines and the sharing of key strings.
 */
#include "engine/executor/route_table.hpp"

#include <gtest/gtest.h>

#include "engine/executor/executor_test_support.hpp"

namespace kelm::pipeline::executor {
namespace {

using testing::pipeline_with;

RouteTable table_of(std::vector<std::string> keys) {
    PipelineMap pipelines;
    for (auto& key : keys) pipelines.emplace(key, pipeline_with(key, {"a"}));
    return RouteTable::build(std::move(pipelines));
}

// Turns a null key into text, so that a miss can stand in the case table and a failed check prints
// something readable.
std::string found(const RouteKey& key) {
    return key ? *key : "(none)";
}

TEST(RouteTable, LookupTakesTheMachineThenTheSourceNeverTheCatchAll) {
    const auto table = table_of({"s:m1", "s:*", "a:b:c", "webhook:doku", "only:m1", "nocolon", "*"});
    struct Case {
        const char* source;
        const char* machine;
        const char* lookup;
        const char* with_default;
    };
    const Case cases[] = {
        {"s", "m1", "s:m1", "s:m1"},
        {"s", "m2", "s:*", "s:*"},
        {"t", "m1", "(none)", "*"},
        {"only", "m2", "(none)", "*"},
        // Split at the first ':' only.
        {"a", "b:c", "a:b:c", "a:b:c"},
        {"a:b", "c", "(none)", "*"},
        {"webhook", "doku", "webhook:doku", "webhook:doku"},
        {"nocolon", "", "(none)", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " / " + c.machine);
        EXPECT_EQ(found(table.lookup(c.source, c.machine)), c.lookup);
        EXPECT_EQ(found(table.lookup_or_default(c.source, c.machine)), c.with_default);
    }
    // A key without ':' stays installed but nothing routes to it.
    EXPECT_NE(table.pipeline("nocolon"), nullptr);
}

TEST(RouteTable, AnEmptyInstallEmptiesEveryPart) {
    const auto table = table_of({});
    EXPECT_TRUE(table.pipelines.empty());
    EXPECT_TRUE(table.by_machine.empty());
    EXPECT_TRUE(table.by_source.empty());
    EXPECT_EQ(table.default_route, nullptr);
    EXPECT_EQ(table.lookup_or_default("s", "m"), nullptr);
}

TEST(RouteTable, TheRouteKeyIsSharedNotCopied) {
    const auto table = table_of({"s:*"});
    // Compares addresses, not text: two machines that fall back to "s:*" must get the one string
    // the table holds.
    EXPECT_EQ(table.lookup("s", "x").get(), table.lookup("s", "y").get());
}

}  // namespace
}  // namespace kelm::pipeline::executor
