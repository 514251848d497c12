#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/record_test_types.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::core {
namespace {

// Errors inside a choice read from YAML name the path once, however deep
// the choice sits: the YAML front end reopens buffered values at their path.
TEST(RecordYaml, ChoiceErrorsNameThePathOnce) {
    struct Case {
        const char* yaml;
        const char* path;
        const char* message;
    };
    const Case cases[] = {
        {"- {type: tcp, host: h}\n", "[0]", "missing field `port`"},
        {"- {type: tcp, host: h, port: 1}\n- {type: serial, device: 5}\n", "[1].device",
         "invalid type: integer `5`, expected a string"},
        {"- {host: h}\n", "[0]", "missing field `type`"},
        {"- {type: 5}\n", "[0].type", "invalid type: integer `5`, expected variant identifier"},
    };
    for (const auto& c : cases) {
        auto doc = parse_yaml_document(c.yaml);
        ASSERT_TRUE(doc) << doc.error().message;
        YamlSource src(*doc);
        auto r = read<std::vector<Transport>>(src);
        ASSERT_FALSE(r) << c.yaml;
        EXPECT_EQ(r.error().path, c.path) << c.yaml;
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    }
}

}  // namespace
}  // namespace kelm::core
