// The JSON Schema subset OpenAPI documents use, for request and answer
// bodies: one value against one schema whose references are resolved
// already. Validation stops at the first violation and names it in one
// short message without a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::openapi {

// None when the value is valid, else the violation's message.
std::optional<std::string> validate_against_schema(const nlohmann::json& value, const nlohmann::json& schema);

// "null", "boolean", "number", "string", "array" or "object".
std::string_view json_kind_name(const nlohmann::json& value);

// Whether a value passes one `type` name; an unknown name passes everything
// and a number written with a fraction or exponent is no "integer".
bool type_accepts(std::string_view type_name, const nlohmann::json& value);

// Whether the text has the format "uri", "email", "ipv4" or "ipv6"; every
// other format name accepts any text.
bool check_format(std::string_view format, std::string_view text);

// Deep equality where numbers must also be written alike: 1 and 1.0 differ.
bool same_json(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace kelm::pipeline::openapi
