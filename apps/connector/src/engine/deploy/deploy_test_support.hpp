// Shared by the deploy tests: a real engine on a real runtime, a data
// directory and a version store on real files, and the flows they deploy.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "engine/compile/compile_test_support.hpp"
#include "engine/deploy/flow_deploy.hpp"
#include "engine/deploy/flow_load.hpp"
#include "engine/deploy/flow_runtime.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "engine/executor/release_manager.hpp"
#include "engine/pipelines/transform_settings.hpp"
#include "release/versions/version_store.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::deploy::testing {

// The log target of flow loading and deploys.
inline constexpr const char* kPipelineLog = "kelm_loom::pipeline";

// Findings as "node|message" lines ("-" for none), in order.
template <class Finding>
std::vector<std::string> lines(const std::vector<Finding>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(f.node_id.value_or("-") + "|" + f.message);
    return out;
}

using executor::testing::RunDouble;
using executor::testing::Runtime;
using secrets::testing::TempDir;

inline model::FlowDoc flow(std::string_view json) {
    auto doc = model::FlowDoc::from_json_text(json);
    EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
    return doc ? std::move(*doc) : model::FlowDoc{};
}

// A source of every machine of `source`, one filter `node` and a push sink
// behind it.
inline std::string one_route(std::string_view source, std::string_view node) {
    return fmt::format(
        R"({{"nodes":[{{"id":"src_{0}","type":"source","match":"{0}:*"}},)"
        R"({{"id":"{1}","type":"filter","when":"x"}},{{"id":"out_{1}","type":"sink","sink":"push"}}],)"
        R"("edges":[{{"id":"a_{1}","from":"src_{0}","to":"{1}"}},{{"id":"b_{1}","from":"{1}","to":"out_{1}"}}]}})",
        source, node);
}

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A directory that refuses new entries while this lives: its permission
// bits for an ordinary user, the immutable flag for root (who ignores the
// bits). `ok()` is false where neither can be set.
class ReadOnlyDir {
public:
    explicit ReadOnlyDir(std::filesystem::path dir) : dir_(std::move(dir)) {
        if (::geteuid() != 0) {
            ok_ = ::chmod(dir_.c_str(), 0555) == 0;
            return;
        }
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
    }
    ~ReadOnlyDir() { release(); }
    ReadOnlyDir(const ReadOnlyDir&) = delete;
    ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

    bool ok() const { return ok_; }
    void release() {
        if (!ok_) return;
        ok_ = false;
        if (::geteuid() != 0) {
            ::chmod(dir_.c_str(), 0755);
            return;
        }
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }

private:
    std::filesystem::path dir_;
    bool ok_ = false;
};

// A real engine over a data directory, with release management when asked
// for (versions.db in a directory of its own, so that the data directory
// alone can be made read-only).
class DeployBench {
public:
    explicit DeployBench(std::optional<ReleaseSettings> release = ReleaseSettings{}, GitAutoCommit git = {}) {
        services.blocking = pool_.get_executor();
        // Node kinds without a run-time in this build stand in as nodes that
        // pass records on.
        services.builders = compile::testing::stub_builders();
        engine = make_engine();
        if (release) {
            auto store = release::versions::VersionStore::open(history_ / "versions.db");
            EXPECT_TRUE(store.has_value());
            if (store) versions = *store;
            engine->flow_state().set_release_manager(
                std::make_shared<ReleaseManager>(ReleaseParts{std::move(*release), versions, nullptr, std::move(git)}));
        }
    }
    ~DeployBench() {
        if (engine) engine->close();
        pool_.join();
    }

    // A second engine over the same data directory and history, as after a
    // restart.
    std::shared_ptr<PipelineExecutor> restart() {
        auto next = make_engine();
        if (auto release = engine->flow_state().release_manager()) next->flow_state().set_release_manager(release);
        engine->close();
        engine = next;
        return engine;
    }

    void load() { runtime.run(load_or_seed_flow(*engine, services, transform, data_.path())); }
    DeployResult deploy(DeployRequest request) {
        return runtime.run(deploy_flow(*engine, services, std::move(request)));
    }
    DeployResult deploy(std::string_view doc, std::optional<std::uint64_t> if_version = std::nullopt,
                        VersionKind kind = VersionKind::deploy) {
        DeployRequest request;
        request.flow = flow(doc);
        request.actor = "ann";
        request.kind = kind;
        request.if_version = if_version;
        return deploy(std::move(request));
    }
    FlowRuntime prepare(const model::FlowDoc& doc) { return runtime.run(FlowRuntime::load(*engine, services, doc)); }

    std::uint64_t live_version() const { return engine->flow_state().live()->version; }
    std::filesystem::path data_dir() const { return data_.path(); }
    std::filesystem::path flow_json() const { return data_ / "flow.json"; }
    std::vector<std::uint64_t> recorded() const {
        std::vector<std::uint64_t> numbers;
        auto list = versions->list();
        EXPECT_TRUE(list.has_value());
        if (list)
            for (const auto& meta : *list) numbers.insert(numbers.begin(), meta.number);
        return numbers;
    }
    std::vector<std::string> installed_keys() const {
        std::vector<std::string> keys;
        for (const auto& [key, pipeline] : engine->routes()->pipelines) keys.push_back(key);
        return keys;
    }

    Runtime runtime;
    FlowServices services;
    TransformConfig transform;
    std::shared_ptr<PipelineExecutor> engine;
    std::shared_ptr<release::versions::VersionStore> versions;

private:
    std::shared_ptr<PipelineExecutor> make_engine() {
        return PipelineExecutor::create(
            ExecutorParts{.settings = {}, .runtime = runtime.executor(), .runner = runs_->runner()});
    }

    boost::asio::thread_pool pool_{2};
    TempDir data_;
    TempDir history_;
    std::shared_ptr<RunDouble> runs_ = std::make_shared<RunDouble>();
};

}  // namespace kelm::pipeline::deploy::testing
