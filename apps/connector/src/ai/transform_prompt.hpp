// The chat the transform generator sends: the fixed instructions, the user
// message with the untrusted sample and script fenced off as data, the
// recent conversation and the output-token budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ai/ai_settings.hpp"
#include "ai/transform_request.hpp"

namespace kelm::ai {

inline constexpr std::uint64_t kMaxOutputTokens = 16384;

// A text longer than `max_bytes` cut at a character boundary and marked
// "\n…(truncated)"; a shorter one unchanged.
std::string cut_marked(std::string_view text, std::size_t max_bytes);

// The `max_tokens` of the request.
std::uint64_t output_budget(const AiConfig& config, const GenerationRequest& request);

// The sample as the prompt shows it: masked, indented, fenced tags and
// triple backticks neutralised, cut at 4000 bytes.
std::string sample_text(const GenerationRequest& request);

std::string current_script_block(const GenerationRequest& request);
std::string user_message(const GenerationRequest& request);
const std::string& system_message();

// The `messages` array: the instructions, the recent turns, the request.
nlohmann::json chat_messages(const GenerationRequest& request);

}  // namespace kelm::ai
