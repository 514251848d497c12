// Reading a program out of a chat model's answer: the last thinking section
// dropped, the header lines before the code fence, the fenced code (a fence
// line inside the program does not end it) and the backend it is for.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/transform_request.hpp"

namespace kelm::ai {

// The value of the header line `name` (any ASCII case; bold or heading
// marks allowed) among the lines before the first code fence.
std::optional<std::string> read_answer_header(std::string_view answer, std::string_view name);

// The program, its backend and the explanation; a failure at stage "parse"
// or "truncated".
std::expected<GeneratedTransform, GenerationError> parse_model_answer(std::string_view answer);

}  // namespace kelm::ai
