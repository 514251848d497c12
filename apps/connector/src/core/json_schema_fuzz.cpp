// Fuzz target for the JSON Schema compiler and validator: any JSON text is
// compiled as a schema (a suite file's cases each with their own data) and
// checked; compiling and checking must end without a crash or a hang, and
// the first violations must agree with the verdict.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_schema.hpp"
#include "core/json_text_reader.hpp"

namespace {

void check_one(const nlohmann::json& schema, const nlohmann::json& data) {
    for (bool formats : {false, true}) {
        kelm::core::JsonSchemaOptions options;
        options.format_assertion = formats;
        auto compiled = kelm::core::compile_json_schema(schema, options);
        if (!compiled) {
            if (compiled.error().message.empty()) std::abort();
            return;
        }
        const bool valid = (*compiled)->is_valid(data);
        const auto found = (*compiled)->violations(data, 3);
        if (found.empty() != valid) {
            std::fprintf(stderr, "json_schema_fuzz: the violations disagree with the verdict\n");
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = kelm::core::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    // A suite file: an array of cases, each a schema with tests.
    if (value->is_array() && !value->empty() && (*value)[0].is_object() && (*value)[0].contains("schema")) {
        for (const auto& c : *value) {
            if (!c.is_object() || !c.contains("schema")) continue;
            auto tests = c.find("tests");
            if (tests == c.end() || !tests->is_array()) {
                check_one(c["schema"], nlohmann::json());
                continue;
            }
            for (const auto& t : *tests)
                if (t.is_object() && t.contains("data")) check_one(c["schema"], t["data"]);
        }
        return 0;
    }
    // Anything else is a schema checked against itself.
    check_one(*value, *value);
    return 0;
}
