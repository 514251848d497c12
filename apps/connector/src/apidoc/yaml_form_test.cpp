#include "apidoc/yaml_form.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "apidoc/published_openapi.hpp"

namespace kelm::apidoc {
namespace {

using nlohmann::json;

// Reads YAML back the way a schema-blind reader does: a quoted scalar is a
// string, a plain one is typed by its text.
json read_back(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            json out = json::object();
            for (const auto& member : node) out[member.first.as<std::string>()] = read_back(member.second);
            return out;
        }
        case YAML::NodeType::Sequence: {
            json out = json::array();
            for (const auto& item : node) out.push_back(read_back(item));
            return out;
        }
        case YAML::NodeType::Null:
            return nullptr;
        default:
            break;
    }
    const std::string text = node.Scalar();
    if (node.Tag() == "!") return text;
    if (text == "true") return true;
    if (text == "false") return false;
    if (text == "null" || text == "~") return nullptr;
    return json::parse(text);
}

TEST(YamlForm, StringsThatLookLikeOtherTypesStayStrings) {
    const json value = json::parse(R"({"z":"1.0","a":["yes","on","off","no","null","~","3.1.0","0x1F","1e3","",
        "true","Y","-","#x","a: b","line\nbreak","Z\u00fcrich \u2026"],"n":{"int":-7,"big":18446744073709551615,
        "float":0.1,"t":true,"f":false,"none":null,"empty":{},"list":[]},"200":{"description":"OK"}})");
    auto text = to_yaml_text(value);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(read_back(YAML::Load(*text)), value) << *text;
    // Members keep the value's order.
    EXPECT_LT(text->find("\"200\""), text->find("\"a\""));
    EXPECT_LT(text->find("\"n\""), text->find("\"z\""));
}

TEST(YamlForm, ThePublishedDocumentReadsBackEqual) {
    PublishedApiInputs inputs;
    inputs.connector_name = "yes";
    const json doc = build_published_openapi(inputs);
    auto text = to_yaml_text(doc);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(read_back(YAML::Load(*text)), doc);
    EXPECT_NE(text->find("\"openapi\": \"3.1.0\""), std::string::npos);
}

}  // namespace
}  // namespace kelm::apidoc
