/*
 * Compares two JSON values recursively and words the first difference found. json_subset_match
 * descends through arrays and objects, extending the path at each step, and the first failing
 * child's text is returned unchanged up through its callers. Text for differing values is built by
 * subset_mismatch, which shortens both sides with render_json_short; size and "$exact" failures
 * are worded in place.
 */
#include "engine/flow_test/subset_match.hpp"

#include <fmt/format.h>

#include "core/json_writer.hpp"

namespace kelm::pipeline::flow_test {
namespace {

constexpr std::size_t kShortChars = 100;

// Numbers stored under different JSON types still match by value, so an expected 1 accepts an
// actual 1.0.
bool numbers_match(const nlohmann::json& expected, const nlohmann::json& actual) {
    if (expected.type() == actual.type() && expected == actual) return true;
    return expected.get<double>() == actual.get<double>();
}

}  // namespace

std::string render_json_short(const nlohmann::json& value) {
    std::string text = core::to_json_text(value);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes do not start a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The cut waits for the start of character 101, so a text of exactly 100 characters stays
        // whole; i is then at a lead byte, so no UTF-8 sequence is split.
        if (chars == kShortChars) {
            text.resize(i);
            text += "…";
            return text;
        }
        ++chars;
    }
    return text;
}

// A null pointer means the key is absent, which reads differently from a JSON null that is
// present.
std::string subset_mismatch(std::string_view path, const nlohmann::json& expected, const nlohmann::json* actual) {
    return fmt::format("{}: expected {}, got {}", path, render_json_short(expected),
                       actual != nullptr ? render_json_short(*actual) : std::string("<missing>"));
}

std::optional<std::string> json_subset_match(const nlohmann::json& expected, const nlohmann::json& actual,
                                             std::string_view path) {
    if (expected.is_number() && actual.is_number()) {
        if (numbers_match(expected, actual)) return std::nullopt;
        return subset_mismatch(path, expected, &actual);
    }
    if (expected.is_array() && actual.is_array()) {
        // This check keeps actual[i] below in range; an empty expected array matches any array.
        if (actual.size() < expected.size())
            return fmt::format("{}: expected at least {} elements, got {}", path, expected.size(), actual.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (auto failed = json_subset_match(expected[i], actual[i], fmt::format("{}[{}]", path, i))) return failed;
        }
        return std::nullopt;
    }
    if (expected.is_object() && actual.is_object()) {
        for (const auto& [key, want] : expected.items()) {
            // "$exact" is a directive to the matcher, so it is never looked up in the actual
            // object.
            if (key == "$exact") continue;
            const std::string child = fmt::format("{}.{}", path, key);
            const auto got = actual.find(key);
            if (got == actual.end()) return subset_mismatch(child, want, nullptr);
            if (auto failed = json_subset_match(want, *got, child)) return failed;
        }
        const auto exact = expected.find("$exact");
        // Only the boolean true switches exactness on; false or the string "true" leaves a plain
        // subset match.
        if (exact == expected.end() || *exact != nlohmann::json(true)) return std::nullopt;
        for (const auto& [key, value] : actual.items()) {
            if (!expected.contains(key)) return fmt::format("{}.{}: unexpected key (the expected object is $exact)", path, key);
        }
        // Exactness also fixes the length of arrays directly under this object: {"$exact": true,
        // "a": [1]} rejects {"a": [1, 2]}, though the subset pass accepted it. Objects nested
        // deeper need their own "$exact". at(key) finds its key because the first loop has already
        // returned for a missing one.
        for (const auto& [key, want] : expected.items()) {
            if (!want.is_array()) continue;
            const auto& got = actual.at(key);
            if (got.is_array() && got.size() != want.size())
                return fmt::format("{}.{}: expected exactly {} elements, got {}", path, key, want.size(), got.size());
        }
        return std::nullopt;
    }
    // Strings, booleans, nulls and pairs of different kinds end here, so 1 against "1" is a
    // mismatch.
    if (expected == actual) return std::nullopt;
    return subset_mismatch(path, expected, &actual);
}

}  // namespace kelm::pipeline::flow_test
