// Parsing a chat model's answer into a program.
#include "ai/transform_answer.hpp"

#include <vector>

#include "ai/transform_prompt.hpp"
#include "core/text.hpp"

namespace kelm::ai {
namespace {

constexpr std::string_view kFence = "```";

// Splits at '\n' into views of `answer`, which must outlive them. There is always at least one
// line: an empty answer gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string_view> answer_lines(std::string_view answer) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = answer.find('\n', start);
        std::string_view line =
            answer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only a '\r' that stands before a '\n' is part of the line end; one at the very end of
        // the answer stays.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

// Trims the front only, using the offset of the fully trimmed view within `text`. Blank text
// returns early, since an empty result need not point into `text`.
std::string_view trim_start(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode(text);
    if (trimmed.empty()) return {};
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

bool opens_fence(std::string_view line) {
    return trim_start(line).starts_with(kFence);
}

// The answer after its last thinking section.
std::string_view after_thinking(std::string_view answer) {
    constexpr std::string_view kThinkEnd = "</think>";
    const std::size_t at = answer.rfind(kThinkEnd);
    return at == std::string_view::npos ? answer : answer.substr(at + kThinkEnd.size());
}

// Finds the first line before any fence whose text up to its first colon equals `name`. "**Why:**
// keep it" becomes "Why:** keep it" once the leading marks go, then the value "** keep it", then
// "keep it". A header with nothing after the colon gives an empty string, which differs from
// nullopt for no header.
std::optional<std::string> header_in(const std::vector<std::string_view>& lines, std::string_view name) {
    for (std::string_view line : lines) {
        if (opens_fence(line)) break;
        std::string_view text = core::trim_unicode(line);
        while (!text.empty() && (text.front() == ' ' || text.front() == '#' || text.front() == '*'))
            text.remove_prefix(1);
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) continue;
        if (!core::eq_ignore_ascii_case(core::trim_unicode(text.substr(0, colon)), name)) continue;
        std::string_view value = core::trim_unicode(text.substr(colon + 1));
        while (!value.empty() && value.front() == '*') value.remove_prefix(1);
        while (!value.empty() && value.back() == '*') value.remove_suffix(1);
        return std::string(core::trim_unicode(value));
    }
    return std::nullopt;
}

GenerationError answer_error(std::string stage, std::string message) {
    return GenerationError{std::move(stage), std::move(message), std::nullopt};
}

}  // namespace

std::optional<std::string> read_answer_header(std::string_view answer, std::string_view name) {
    return header_in(answer_lines(answer), name);
}

std::expected<GeneratedTransform, GenerationError> parse_model_answer(std::string_view full_answer) {
    // Thinking is dropped before the lines are split, so a fence or header the model only
    // considered is not taken for its answer.
    const std::string_view answer = after_thinking(full_answer);
    const auto lines = answer_lines(answer);
    std::size_t open = 0;
    while (open < lines.size() && !opens_fence(lines[open])) ++open;
    if (open == lines.size())
        return std::unexpected(answer_error(
            "parse", "the model's answer has no ``` code block; raw: " + cut_marked(core::trim_unicode(answer), 500)));
    // What follows the backticks is the tag: "```DSL-v1" gives "dsl-v1", and a bare fence gives an
    // empty one.
    std::string_view tag = trim_start(lines[open]);
    while (!tag.empty() && tag.front() == '`') tag.remove_prefix(1);
    const std::string fence_tag = core::ascii_lower(core::trim_unicode(tag));

    // Searched from the end, so that a fence line inside the program does
    // not close the block early.
    std::size_t close = lines.size();
    // Visits the last line down to open + 1, so the opening fence cannot close itself. A closing
    // line must be exactly three backticks once trimmed.
    for (std::size_t i = lines.size(); i-- > open + 1;) {
        if (core::trim_unicode(lines[i]) == kFence) {
            close = i;
            break;
        }
    }
    if (close == lines.size())
        return std::unexpected(answer_error("truncated",
                                            "the model's code block never closed: its answer was cut off. Raise "
                                            "`ai.max_tokens`, or ask for a smaller change."));
    // Lines are joined with '\n' between them and none at the end, keeping their indentation: "a",
    // "```", "b" gives "a\n```\nb".
    std::string source;
    for (std::size_t i = open + 1; i < close; ++i) {
        if (i > open + 1) source += '\n';
        source += lines[i];
    }
    if (core::is_blank(source)) return std::unexpected(answer_error("parse", "the model returned an empty code block"));

    GeneratedTransform result;
    const auto backend = header_in(lines, "BACKEND");
    const std::string header_backend = backend ? core::ascii_lower(*backend) : std::string();
    // A header counts only when it names a known backend; "BACKEND: python" falls through to the
    // fence tag, where any tag starting with "dsl" means dsl and everything else, including no
    // tag, means js.
    if (header_backend == "dsl" || header_backend == "js")
        result.backend = header_backend;
    else
        result.backend = fence_tag.size() >= 3 && fence_tag.starts_with("dsl") ? "dsl" : "js";
    result.source = std::move(source);
    result.explanation = header_in(lines, "WHY").value_or(std::string());
    return result;
}

}  // namespace kelm::ai
