/*
 * Checks the order, trimming and random fallback of resolve_node_id against an in-memory map, so
 * the machine's own host name plays no part.
 */
#include "ha/node_id.hpp"

#include <map>
#include <regex>

#include <gtest/gtest.h>

namespace kelm::ha {
namespace {

NodeIdSources fixed(std::map<std::string, std::string> values) {
    // Holds its own copy of the map, so the lookups stay valid after `values` is gone; variable
    // names and paths can share it because their keys differ.
    auto look = [values](const char* name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    return {.env = look, .file = look};
}

TEST(ResolveNodeId, FirstNonBlankSourceWinsTrimmed) {
    struct Case {
        const char* name;
        std::optional<std::string> configured;
        std::map<std::string, std::string> sources;
        std::string expected;
    };
    // In the last row the kernel file's "\n" trims to nothing, so "etc\n" is taken and gives
    // "etc".
    const std::vector<Case> cases = {
        {"configured", " line-a ", {{"HOSTNAME", "host"}}, "line-a"},
        {"hostname trimmed", std::nullopt, {{"HOSTNAME", "  box-1 \n"}}, "box-1"},
        {"blank hostname skipped", std::nullopt, {{"HOSTNAME", "   "}, {"COMPUTERNAME", "WIN-7"}}, "WIN-7"},
        {"kernel file", std::nullopt, {{"/proc/sys/kernel/hostname", "kern\n"}, {"/etc/hostname", "etc"}}, "kern"},
        {"etc file", std::nullopt, {{"/proc/sys/kernel/hostname", "\n"}, {"/etc/hostname", "etc\n"}}, "etc"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_node_id(c.configured, fixed(c.sources)), c.expected) << c.name;
}

TEST(ResolveNodeId, WithoutAnyNameARandomOneEachStart) {
    const auto first = resolve_node_id(std::nullopt, fixed({}));
    const auto second = resolve_node_id(std::nullopt, fixed({}));
    EXPECT_TRUE(std::regex_match(first, std::regex("node-[0-9a-f]{8}"))) << first;
    // Two draws of 32 random bits match by chance about once in 4.3 billion runs.
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace kelm::ha
