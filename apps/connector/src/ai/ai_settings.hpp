// Settings of the transform generator: the OpenAI-compatible chat-completion
// endpoint it asks, the model and the output-token floor. The generator
// itself answers "not configured" while the switch is off or no key is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace kelm::ai {

// The public address of OpenAI's version-1 API.
inline constexpr std::string_view kDefaultAiBaseUrl = "https://api.openai.com/v1";

struct AiConfig {
    bool enabled = false;
    std::string base_url = std::string(kDefaultAiBaseUrl);
    std::string model = "gpt-4o-mini";
    // An absent or empty key leaves the generator unconfigured.
    std::optional<std::string> api_key;
    std::uint32_t max_tokens = 4096;
    bool operator==(const AiConfig&) const = default;
};

}  // namespace kelm::ai

namespace kelm::core {

template <>
struct RecordInfo<ai::AiConfig> {
    using R = ai::AiConfig;
    static constexpr std::string_view name = "AiConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("enabled", &R::enabled), field("base_url", &R::base_url), field("model", &R::model),
                   field("api_key", &R::api_key), field("max_tokens", &R::max_tokens)};
};

extern template Result<ai::AiConfig> read_value<ai::AiConfig>(ValueSource&, NullPolicy);
extern template void write_value<ai::AiConfig>(JsonWriter&, const ai::AiConfig&);

}  // namespace kelm::core
