// The `${...}` placeholders of mock responses, filled per call from the
// request they answer: in text (with the escaping of where the text goes)
// and in JSON values, where a placeholder that is a whole string keeps the
// JSON type of its value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::mock {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct TemplateContext {
    std::string method;  // upper case
    std::string path;
    TextPairs query;
    TextPairs headers;  // names in lower case, arrival order
    std::string body_text;
    std::optional<nlohmann::json> body_json;
    std::map<std::string, std::string> path_params;
    std::uint64_t call = 0;
};

enum class TemplateEscape : std::uint8_t { none, json, xml };

struct MockTemplate {
    // The value a (trimmed) variable name gives; none for an unknown name or
    // a request part that is not there.
    static std::optional<nlohmann::json> lookup_var(std::string_view name, const TemplateContext& ctx);
    static std::optional<std::string> find_header(const TextPairs& headers, std::string_view name);
};

std::string render_mock_template(std::string_view text, const TemplateContext& ctx, TemplateEscape escape);
nlohmann::json render_mock_value(const nlohmann::json& value, const TemplateContext& ctx);

}  // namespace kelm::mock
