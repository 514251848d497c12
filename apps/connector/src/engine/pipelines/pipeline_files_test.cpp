/*
 * Runs the loader on real files in a scratch directory and checks both the pipelines it returns
 * and the warnings it logs. The fixture gives each test an empty directory, writes the files into
 * it and removes it afterwards. A log capture has to exist before the load, as it is the source of
 * the lines compared later.
 */
#include "engine/pipelines/pipeline_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/log_capture_test_support.hpp"

namespace kelm::pipeline {
namespace {

namespace fs = std::filesystem;
using core::test_support::LogCapture;

// It has no id, entry or edges, so whatever a test sees of these comes from the defaults.
const char* const kTwoNodes = "nodes:\n  - {type: pass, id: a}\n  - {type: pass, id: b}\n";

class PipelineFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, which keeps the tests of this fixture out of each
        // other's files.
        dir_ = fs::path(::testing::TempDir()) /
               ("pipeline_files_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an earlier run may have left behind if it ended before its teardown.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string file(const std::string& name, const std::string& bytes) {
        // Binary mode writes the bytes unchanged, line ends included. The temporary stream is
        // closed at the end of the statement, so the content is complete before a load.
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return (dir_ / name).string();
    }
    std::vector<PipelineSpec> load() { return load_pipeline_files(dir_.string()); }

    fs::path dir_;
};

std::vector<std::string> ids_of(const std::vector<PipelineSpec>& specs) {
    std::vector<std::string> ids;
    for (const auto& s : specs) ids.push_back(s.id);
    return ids;
}

TEST_F(PipelineFiles, LoadsYamlFilesInPathOrderNamedByIdOrFileName) {
    file("b.yaml", kTwoNodes);
    file("a.YML", kTwoNodes);
    file("c.json", "{}");
    file(".yaml", kTwoNodes);
    file("notes.yaml.txt", kTwoNodes);
    // This file and the next share an id, and both are expected in the result: the loader does not
    // merge or reject repeated ids.
    file("d.v2.yml", std::string("id: press-line\n") + kTwoNodes);
    file("e.yaml", std::string("id: press-line\nentry: b\nnodes:\n  - {type: pass, id: a}\n  - {type: pass, id: b}\n"
                               "edges:\n  - {from: b, to: a}\n"));
    // The loader does not descend into folders, and "sub" has no YAML extension, so it is passed
    // over silently.
    fs::create_directories(dir_ / "sub");
    file("sub/f.yaml", kTwoNodes);
    LogCapture logs("kelm_loom::pipeline::bootstrap");
    const auto specs = load();
    EXPECT_EQ(ids_of(specs), (std::vector<std::string>{"a", "b", "press-line", "press-line"}));
    // Ignored files are ignored without a word.
    EXPECT_TRUE(logs.lines().empty());
    ASSERT_EQ(specs.size(), 4u);
    EXPECT_EQ(specs[0].entry, "a");
    EXPECT_EQ(specs[0].edges, (std::vector<Edge>{{"a", "out", "b"}}));
    EXPECT_EQ(specs[3].entry, "b");
    EXPECT_EQ(specs[3].edges, (std::vector<Edge>{{"b", "out", "a"}}));
}

TEST_F(PipelineFiles, SkipsFilesItCannotUseWithAWarning) {
    file("good.yaml", kTwoNodes);
    const auto empty = file("empty.yaml", "nodes: []\n");
    // The byte e9 announces a longer UTF-8 sequence, but a line end follows, so the text is
    // invalid.
    const auto latin1 = file("latin1.yaml", "id: caf\xe9\n");
    const auto not_a_spec = file("list.yaml", "- 1\n- 2\n");
    const auto unknown_kind = file("unknown.yaml", "nodes:\n  - {type: teleport, id: a}\n");
    fs::create_directories(dir_ / "folder.yaml");
    LogCapture logs("kelm_loom::pipeline::bootstrap");
    EXPECT_EQ(ids_of(load()), (std::vector<std::string>{"good"}));
    const auto lines = logs.lines();
    // The warnings come in path order: empty, folder, latin1, list, unknown. The good file sorts
    // between folder and latin1 and logs nothing.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "warning: pipeline file " + empty + " skipped: pipeline has no nodes");
    EXPECT_EQ(lines[1], "warning: pipeline file " + (dir_ / "folder.yaml").string() + " skipped: Is a directory");
    EXPECT_EQ(lines[2], "warning: pipeline file " + latin1 + " skipped: the file is not valid UTF-8 text");
    EXPECT_TRUE(lines[3].starts_with("warning: pipeline file " + not_a_spec + " skipped: ")) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("warning: pipeline file " + unknown_kind + " skipped: ")) << lines[4];
    EXPECT_NE(lines[4].find("teleport"), std::string::npos) << lines[4];
}

TEST_F(PipelineFiles, NoDirectoryOrAnUnreadableOneGivesNoPipelines) {
    LogCapture logs("kelm_loom::pipeline::bootstrap");
    // Without a configured directory the loader returns before touching the disk, so there is no
    // warning. A configured but missing one gives exactly one.
    EXPECT_TRUE(load_pipeline_files(std::nullopt).empty());
    EXPECT_TRUE(logs.lines().empty());
    const auto missing = (dir_ / "missing").string();
    EXPECT_TRUE(load_pipeline_files(missing).empty());
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warning: transform.pipelines_dir '" + missing +
                                                      "' unreadable: No such file or directory"}));
}

}  // namespace
}  // namespace kelm::pipeline
