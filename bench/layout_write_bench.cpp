// Writing the repository layout of a 50-tab, 5,000-node flow into a
// directory that already holds it: unchanged (no file written) and with one
// node changed (one file written); and the git step a deploy with
// `git.auto_commit` adds on top, one changed node committed per iteration.
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flow/model/flow_doc.hpp"
#include "release/git/git_auto_commit.hpp"
#include "release/layout/layout_write.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::pipeline::model::FlowDoc;

constexpr int kTabs = 50;
// Nodes are appended tab by tab, so node n of tab t sits at index t * 100 + n in the array
// large_flow builds. The fixed index 2500 used below needs these two constants to give more than
// 2,500 nodes.
constexpr int kNodesPerTab = 100;

FlowDoc large_flow() {
    nlohmann::json doc = {{"flows", nlohmann::json::array()}, {"nodes", nlohmann::json::array()},
                          {"edges", nlohmann::json::array()}};
    for (int t = 0; t < kTabs; ++t) {
        doc["flows"].push_back({{"id", fmt::format("tab{}", t)}, {"name", fmt::format("Line {}", t)}});
        for (int n = 0; n < kNodesPerTab; ++n) {
            doc["nodes"].push_back({{"id", fmt::format("t{}n{}", t, n)},
                                    {"type", "transform"},
                                    {"flow", fmt::format("tab{}", t)},
                                    {"x", n * 120},
                                    {"y", 40.5},
                                    {"script", "record.total = record.qty * record.price; return record;"}});
            // Chains the nodes of a tab: t3e7 runs from t3n6 to t3n7. Node 0 has no predecessor,
            // which leaves 99 edges per tab and 4,950 in all.
            if (n > 0)
                doc["edges"].push_back({{"id", fmt::format("t{}e{}", t, n)},
                                        {"from", fmt::format("t{}n{}", t, n - 1)},
                                        {"to", fmt::format("t{}n{}", t, n)}});
        }
    }
    auto flow = FlowDoc::from_json_value(doc);
    return flow ? std::move(*flow) : FlowDoc{};
}

struct ScratchDir {
    ScratchDir() {
        // The process id and a random number keep the directories of simultaneous runs, and of the
        // benchmarks within one run, apart.
        path = fs::temp_directory_path() / fmt::format("kelm-layout-bench-{}-{}", ::getpid(), std::random_device{}());
        fs::create_directories(path);
    }
    ~ScratchDir() {
        // With an error_code, remove_all reports a failed removal without throwing; an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void BM_WriteLayoutUnchanged(benchmark::State& state) {
    ScratchDir dir;
    const FlowDoc flow = large_flow();
    // This untimed write fills the directory, so the timed calls find the same flow already there.
    if (!kelm::release::layout::write_layout(dir.path, flow, {}, {})) state.SkipWithError("first write failed");
    for (auto _ : state) {
        auto r = kelm::release::layout::write_layout(dir.path, flow, {}, {});
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}
BENCHMARK(BM_WriteLayoutUnchanged)->Unit(benchmark::kMillisecond);

void BM_WriteLayoutOneNodeChanged(benchmark::State& state) {
    ScratchDir dir;
    FlowDoc flow = large_flow();
    if (!kelm::release::layout::write_layout(dir.path, flow, {}, {})) state.SkipWithError("first write failed");
    int x = 0;
    for (auto _ : state) {
        // In the array built by large_flow, index 2500 is t25n0, whose x is 0 * 120 = 0.
        // Incrementing before assigning gives 1, 2, 3 and so on, so even the first timed write
        // differs from the one before the loop.
        flow.nodes[2500].extra["x"] = ++x;
        auto r = kelm::release::layout::write_layout(dir.path, flow, {}, {});
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}
BENCHMARK(BM_WriteLayoutOneNodeChanged)->Unit(benchmark::kMillisecond);

// What auto-commit adds to a deploy: the same write plus ls-files, add,
// status, commit and rev-parse against a real repository.
void BM_GitAutoCommitOneNodeChanged(benchmark::State& state) {
    ScratchDir dir;
    const std::vector<std::string> init{"init", "-q"};
    if (!kelm::release::git::run_git(dir.path, "init", init)) {
        state.SkipWithError("git init failed");
        return;
    }
    kelm::release::git::GitCommitRequest request;
    request.auto_commit = true;
    request.repo = dir.path.string();
    request.flow = large_flow();
    request.actor = "bench";
    (void)kelm::release::git::git_auto_commit(request);
    // The untimed call just above hands the whole flow to the repository first, so that a timed
    // call has one changed node left to commit.
    int x = 0;
    for (auto _ : state) {
        request.flow.nodes[2500].extra["x"] = ++x;
        request.version = static_cast<std::uint64_t>(x);
        auto r = kelm::release::git::git_auto_commit(request);
        // A successful call that committed nothing is an error here too, because the iteration
        // would have timed less than the step being measured.
        if (!r || !*r) state.SkipWithError(r ? "nothing committed" : r.error().message.c_str());
    }
}
BENCHMARK(BM_GitAutoCommitOneNodeChanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
