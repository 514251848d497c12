/*
 * Turns single JSON values into plain text and masks credentials in messages. The two functions
 * are independent of each other: the first picks the spelling by the JSON type, the second runs
 * the registry's masking and then one replacement pass for each given value.
 */
#include "flow/values/text_form.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::values {

std::optional<std::string> scalar_to_text(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string: return value.get_ref<const std::string&>();
        case nlohmann::json::value_t::boolean: return std::string(value.get<bool>() ? "true" : "false");
        // Signed and unsigned integers are read through their own types, since a value above
        // 9223372036854775807 would not fit the signed one.
        case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: {
            const double v = value.get<double>();
            // Records hold finite floats; the JSON writer would spell any other as null.
            if (!std::isfinite(v)) return std::nullopt;
            return core::format_f64(v);
        }
        default: return std::nullopt;
    }
}

std::string redact_with_values(std::string text, const std::vector<std::string>& values) {
    text = secrets::redact_secret_values(std::move(text));
    for (const std::string& value : values) {
        // Skipping short values also keeps out the empty string, which is found at every position
        // and would never move `from` forward in the loop below.
        if (value.size() <= 3) continue;
        std::size_t at = text.find(value);
        if (at == std::string::npos) continue;
        std::string out;
        // A masked value has at least 4 bytes and the mask has 3, so the result never outgrows the
        // input.
        out.reserve(text.size());
        std::size_t from = 0;
        // The search resumes behind the match, in the unchanged text. For "aaaaa" and "aaaa" the
        // match at 0 sets `from` to 4, the next search fails, and the tail "a" is added after the
        // loop: "***a".
        for (; at != std::string::npos; at = text.find(value, from)) {
            out.append(text, from, at - from);
            out += secrets::kMaskWord;
            from = at + value.size();
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

}  // namespace kelm::pipeline::values
