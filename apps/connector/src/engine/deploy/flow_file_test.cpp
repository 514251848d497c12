#include "engine/deploy/flow_file.hpp"

#include <gtest/gtest.h>

namespace kelm::pipeline::deploy {
namespace {

TEST(FlowFile, ReadsBothForms) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::uint64_t version;
        std::size_t nodes;
    };
    const Case cases[] = {
        {"versioned", R"({"version":7,"flow":{"nodes":[{"id":"a","type":"pass"}],"edges":[]}})", 7, 1},
        {"version 0 reads as 1", R"({"version":0,"flow":{"nodes":[],"edges":[]}})", 1, 0},
        {"other members are skipped", R"({"saved_by":"x","version":3,"flow":{"nodes":[]}})", 3, 0},
        {"bare document", R"({"nodes":[{"id":"a","type":"pass"},{"id":"b","type":"pass"}],"edges":[]})", 1, 2},
        {"bare document with a `version` of its own", R"({"version":9,"nodes":[]})", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_flow_file(c.text);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(read->version, c.version);
        EXPECT_EQ(read->flow.nodes.size(), c.nodes);
    }
}

// A node setting as deep as a deploy takes sits a level deeper in the file,
// under "flow": it reads back, as the next start must read it.
TEST(FlowFile, ASettingAsDeepAsADeployTakesReadsBack) {
    for (const int levels : {10, 124}) {
        SCOPED_TRACE(levels);
        nlohmann::json value = 1;
        for (int i = 0; i < levels; ++i) value = nlohmann::json::array({value});
        auto doc = model::FlowDoc::from_json_value(
            {{"nodes", nlohmann::json::array({{{"id", "n"}, {"type", "pass"}, {"deep", value}}})}});
        ASSERT_TRUE(doc) << doc.error().message;
        auto read = read_flow_file(flow_file_text(4, *doc));
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->version, 4u);
        EXPECT_EQ(read->flow.to_json_text(), doc->to_json_text());
    }
}

TEST(FlowFile, RefusesWhatIsNotAFlowFile) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"syntax error names line and column", "{\n  \"version\": 1,\n  \"flow\": {\n",
         "EOF while parsing an object at line 4 column 0"},
        {"versioned without a version", R"({"flow":{"nodes":[]}})", "missing field `version`"},
        {"a version given twice", R"({"version":1,"version":2,"flow":{"nodes":[]}})", "duplicate field `version`"},
        {"a flow given twice", R"({"version":1,"flow":{},"flow":{}})", "duplicate field `flow`"},
        {"a version that is no whole number", R"({"version":-1,"flow":{"nodes":[]}})", "invalid value"},
        {"a bare document of the wrong shape", R"({"nodes":[{"type":"pass"}]})", "missing field `id`"},
        {"not an object", R"([1,2])", "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_flow_file(c.text);
        ASSERT_FALSE(read.has_value());
        EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().message;
    }
}

TEST(FlowFile, WritesVersionThenFlowIndentedAndReadsItBack) {
    auto doc = model::FlowDoc::from_json_text(
        R"({"nodes":[{"id":"a","type":"pass"}],"edges":[{"id":"e","from":"a","to":"a"}]})");
    ASSERT_TRUE(doc.has_value());
    const std::string text = flow_file_text(12, *doc);
    EXPECT_EQ(text.rfind("{\n  \"version\": 12,\n  \"flow\": {\n    \"nodes\": [\n", 0), 0u) << text;
    EXPECT_EQ(text.back(), '}');
    auto back = read_flow_file(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->version, 12u);
    EXPECT_EQ(back->flow.to_json_text(), doc->to_json_text());
}

}  // namespace
}  // namespace kelm::pipeline::deploy
