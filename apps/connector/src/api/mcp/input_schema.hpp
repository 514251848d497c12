// The input schema a tool publishes: its argument type's generated root
// schema, checked to be an object of type "object", without the root title
// and description. Built once per argument type and shared read-only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record_schema.hpp"

namespace kelm::api::mcp {

using SharedSchema = std::shared_ptr<const nlohmann::json>;

// The publication step; the error carries the fixed fault text.
Result<nlohmann::json> publish_input_schema(nlohmann::json generated);

// "Invalid input schema for tool '{name}': {error}"
std::string invalid_input_schema(std::string_view tool, std::string_view error);

// A schema fault is a defect of an argument type, never of a request: it
// stops the program with its message.
[[noreturn]] void schema_fault(const std::string& message);

// The published schema of T (or the publication's error), made on first use.
template <class T>
const Result<SharedSchema>& input_schema_for() {
    static const Result<SharedSchema> published = []() -> Result<SharedSchema> {
        auto schema = publish_input_schema(core::record_schema<T>());
        if (!schema) return fail(std::move(schema.error()));
        return std::make_shared<const nlohmann::json>(std::move(*schema));
    }();
    return published;
}

}  // namespace kelm::api::mcp
