// What the flow checker's tests share: a document from JSON text, and
// findings as one line each ("node|edge|message", "-" for an absent id), so
// that a table states the expected findings in order, byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/check/flow_check.hpp"

namespace kelm::pipeline::check::testing {

inline FlowDoc flow_doc(std::string_view json) {
    auto doc = FlowDoc::from_json_text(json);
    EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().with_path());
    return doc ? std::move(*doc) : FlowDoc{};
}

template <class Finding>
std::vector<std::string> finding_lines(const std::vector<Finding>& findings) {
    std::vector<std::string> lines;
    for (const auto& f : findings)
        lines.push_back(f.node_id.value_or("-") + "|" + f.edge_id.value_or("-") + "|" + f.message);
    return lines;
}

// One document and every finding it must raise, in order.
struct GoldenCase {
    std::string_view name;
    std::string_view doc;
    std::vector<std::string> issues;
    std::vector<std::string> warnings;
};

inline void expect_golden(const GoldenCase& c, const FlowCheckEnv& env = {}) {
    SCOPED_TRACE(c.name);
    auto result = check_flow(flow_doc(c.doc), env);
    EXPECT_EQ(finding_lines(result.issues), c.issues);
    EXPECT_EQ(finding_lines(result.warnings), c.warnings);
}

}  // namespace kelm::pipeline::check::testing
