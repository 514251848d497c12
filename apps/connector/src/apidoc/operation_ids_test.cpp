/*
 * Checks the renaming of repeated operationIds on small path tables, with folded hook and ingest
 * names, a suffix already in use, and a document that must come out unchanged.
 */
#include "apidoc/operation_ids.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apidoc/openapi_builders.hpp"

namespace kelm::apidoc {
namespace {

TEST(OperationIds, LaterUsesOfAFoldedIdGetSuffixes) {
    // Hook names "a-b", "a.b" and "a_b" all fold to the same identifier.
    json paths = json::object();
    for (const char* hook : {"a.b", "a-b", "a_b"})
        paths[std::string("/api/hooks/") + hook]["post"]["operationId"] = "post_" + to_identifier(std::string("/api/hooks/") + hook);
    // Ingest keys "line-1:m.01" and "line_1:m_01".
    for (const char* key : {"line-1:m.01", "line_1:m_01"})
        paths[std::string("/api/ingest/") + key]["post"]["operationId"] = "ingest_" + to_identifier(key);
    // An id the suffix would take already exists further on.
    paths["/z"]["get"]["operationId"] = "post__api_hooks_a_b_2";
    make_operation_ids_unique(paths);

    // Paths in key order: "a-b" < "a.b" < "a_b".
    EXPECT_EQ(paths["/api/hooks/a-b"]["post"]["operationId"], "post__api_hooks_a_b");
    // a.b comes second and would get _2, but /z already owns that id, so it takes _3; a_b goes on
    // from there with _4.
    EXPECT_EQ(paths["/api/hooks/a.b"]["post"]["operationId"], "post__api_hooks_a_b_3");
    EXPECT_EQ(paths["/api/hooks/a_b"]["post"]["operationId"], "post__api_hooks_a_b_4");
    EXPECT_EQ(paths["/z"]["get"]["operationId"], "post__api_hooks_a_b_2");
    EXPECT_EQ(paths["/api/ingest/line-1:m.01"]["post"]["operationId"], "ingest_line_1_m_01");
    // The suffix is counted for each id separately, so this clash starts at _2 whatever the hooks
    // used.
    EXPECT_EQ(paths["/api/ingest/line_1:m_01"]["post"]["operationId"], "ingest_line_1_m_01_2");
}

// `put` is written before `get`, but the parsed object is walked in key order, so get keeps x and
// put gets x_2.
TEST(OperationIds, MethodsInKeyOrderAndDocumentsWithoutClashesUnchanged) {
    json paths = json::parse(R"({"/p":{"put":{"operationId":"x"},"get":{"operationId":"x"},"post":{"summary":"no id"}}})");
    make_operation_ids_unique(paths);
    EXPECT_EQ(paths["/p"]["get"]["operationId"], "x");
    EXPECT_EQ(paths["/p"]["put"]["operationId"], "x_2");
    EXPECT_FALSE(paths["/p"]["post"].contains("operationId"));

    const json clean = json::parse(R"({"/a":{"get":{"operationId":"a"}},"/b":{"get":{"operationId":"b"}}})");
    json copy = clean;
    make_operation_ids_unique(copy);
    EXPECT_EQ(copy, clean);
}

}  // namespace
}  // namespace kelm::apidoc
