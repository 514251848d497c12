// What the collaboration tests share: flow documents and drafts built from
// short JSON texts, and ops read from text.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collab/draft.hpp"
#include "collab/op.hpp"
#include "flow/model/flow_doc.hpp"
#include "test_support/scratch_dir.hpp"

namespace kelm::collab::test_support {

inline pipeline::model::FlowDoc doc_of(std::string_view text) {
    auto doc = pipeline::model::FlowDoc::from_json_text(text);
    EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
    return doc ? std::move(*doc) : pipeline::model::FlowDoc{};
}

inline Op op_of(std::string_view text) {
    auto op = Op::from_value(nlohmann::json::parse(text));
    EXPECT_TRUE(op.has_value()) << (op ? "" : op.error().message);
    return op ? std::move(*op) : Op{NodeDel{"?"}};
}

// A live flow: tab "main", nodes a -> b -> c, and d.
inline constexpr std::string_view kLiveFlow =
    R"({"flows":[{"id":"main","name":"Main"}],)"
    R"("nodes":[{"id":"a","type":"source","flow":"main"},{"id":"b","type":"filter","flow":"main"},)"
    R"({"id":"c","type":"sink","flow":"main"},{"id":"d","type":"sink","flow":"main"}],)"
    R"("edges":[{"id":"e1","from":"a","to":"b"},{"id":"e2","from":"b","to":"c"}]})";

// A data directory of its own, removed afterwards.
class DataDir {
public:
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path draft_file() const { return dir_.path() / "flow.draft.json"; }

private:
    kelm::test_support::ScratchDir dir_{"collab"};
};

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void put_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace kelm::collab::test_support
