#include "sources/focas/focas_library.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "core/log_capture_test_support.hpp"
#include "focas/simulator.hpp"
#include "sources/adapters_data_dir.hpp"
#include "sources/focas/focas_standin_test_support.hpp"

namespace kelm::sources::focas {
namespace {

namespace proto = kelm::focas;
using testing::focas_standin;
using namespace std::chrono_literals;

TEST(FocasLibraryPath, Rules) {
    const std::string traversal = "lib_path must not contain '..' (path traversal): ";
    const std::string not_lib = "lib_path must point at a .dll or .so file: ";
    struct Case {
        std::string path;
        std::optional<std::string> want;
    };
    for (const auto& c : std::vector<Case>{
             {"   ", "lib_path is empty"},
             {"", "lib_path is empty"},
             {std::string("a\0b.so", 6), "lib_path contains a NUL byte"},
             {"C:/libs/../fwlib30i64.dll", traversal + "C:/libs/../fwlib30i64.dll"},
             {"..\\fwlib.dll", traversal + "..\\fwlib.dll"},
             {"fwlib30i64.DLL", std::nullopt},
             {"libfwlib32.so", std::nullopt},
             {"/opt/x..y/libfwlib32.so", std::nullopt},  // ".." inside a name is no parent reference
             {" lib.so", std::nullopt},                  // spaces only count for emptiness
             {"fwlib", not_lib + "fwlib"},
             {".dll", not_lib + ".dll"},
             {"fwlib.so.1", not_lib + "fwlib.so.1"},
             {"fwlib.exe", not_lib + "fwlib.exe"},
             {"dir.so/fwlib", not_lib + "dir.so/fwlib"},
         }) {
        EXPECT_EQ(library_path_problem(c.path), c.want) << c.path;
    }
}

TEST(FocasLibraryLoad, Failures) {
    auto missing = DlFocasLibrary::load("/nonexistent/fwlib30i64.dll");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to load FOCAS2 library '/nonexistent/fwlib30i64.dll': "))
        << missing.error();
    EXPECT_NE(missing.error().find("/nonexistent/fwlib30i64.dll: cannot open shared object file"), std::string::npos)
        << missing.error();

    auto no_absolute = DlFocasLibrary::load(focas_standin("no_absolute"));
    ASSERT_FALSE(no_absolute);
    EXPECT_TRUE(no_absolute.error().starts_with("FOCAS2 library lacks symbol cnc_absolute: ")) << no_absolute.error();

    auto refused = DlFocasLibrary::load("fwlib.so.1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "lib_path must point at a .dll or .so file: fwlib.so.1");
}

TEST(FocasLibraryLoad, BareNameIsFoundBesideTheProgram) {
    const auto file = std::filesystem::path(focas_standin("full")).filename();
    const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    if (!std::filesystem::exists(exe_dir / file)) GTEST_SKIP() << "stand-in not built beside the test program";
    auto loaded = DlFocasLibrary::load(file.string());
    EXPECT_TRUE(loaded) << loaded.error();
}

class LibraryReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = proto::start_focas_simulator(proto::SimulatorConfig{.run_demo = false});
        ASSERT_TRUE(started) << started.error();
        sim_ = std::move(*started);
    }
    FocasDevice device() const { return FocasDevice{.id = "m", .host = "127.0.0.1", .port = sim_->port()}; }
    std::unique_ptr<proto::SimulatorHandle> sim_;
};

TEST_F(LibraryReadTest, ReadsThroughTheStandIn) {
    sim_->with_state([](proto::SimState& s) {
        s.mode = 4;
        s.actual_spindle = s.commanded_spindle = 1500;
        s.axes[0].position = 12.345;
        s.alarms = {{1001, 3, 0, "OVER\xB0HEAT"}};
    });
    auto lib = DlFocasLibrary::load(focas_standin("full"));
    ASSERT_TRUE(lib) << lib.error();
    auto r = (*lib)->read_device(device());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->mode, 4);
    EXPECT_EQ(r->run, 0);
    EXPECT_EQ(r->alarm, 1);
    ASSERT_EQ(r->axes.size(), 3u);  // the control reports 3 of the 8 wanted
    EXPECT_EQ(r->axes[0].name, "X");
    EXPECT_DOUBLE_EQ(r->axes[0].position, 12.345);
    EXPECT_EQ(r->axes[0].unit, "mm");
    EXPECT_EQ(r->spindle_speed, 1500.0);
    ASSERT_TRUE(r->alarm_bits);
    EXPECT_NE(*r->alarm_bits, 0);
    ASSERT_EQ(r->alarms.size(), 1u);
    EXPECT_EQ(r->alarms[0].number, 1001);
    EXPECT_EQ(r->alarms[0].type, std::nullopt);
    EXPECT_EQ(r->alarms[0].axis, std::nullopt);
    EXPECT_TRUE(r->extra.empty());
    EXPECT_TRUE(r->read_warnings.empty());
    // The same reading as the native client's for the status and positions.
    auto once = read_once(focas_standin("full"), device());
    ASSERT_TRUE(once);
    EXPECT_EQ(once->axes, r->axes);
}

// "<starts> <exits> <path>" as the stand-in saw its log process called.
std::string standin_log_state(const std::string& library) {
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return "not loaded";
    using State = void (*)(char*, std::size_t);
    auto state = reinterpret_cast<State>(dlsym(module, "kelm_standin_log_state"));
    std::array<char, 512> text{};
    if (state != nullptr) state(text.data(), text.size());
    dlclose(module);
    return text.data();
}

// The library's log process runs from the load to the unload, writing into
// the adapters' data directory (the probe: its output directory).
TEST_F(LibraryReadTest, TheLibrarysLogProcessStartsAtLoadAndEndsAtUnload) {
    // Held here, so that the stand-in's record outlives each unload.
    void* held = dlopen(focas_standin("full").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(held, nullptr) << dlerror();
    const std::string before = standin_log_state(focas_standin("full"));
    int starts = 0;
    int exits = 0;
    ASSERT_EQ(std::sscanf(before.c_str(), "%d %d", &starts, &exits), 2) << before;

    const auto dir = std::filesystem::temp_directory_path() / "kelm-focas-log";
    sources::set_adapters_data_dir(dir);
    {
        auto lib = load_dl_library(focas_standin("full"));
        ASSERT_TRUE(lib) << lib.error();
        EXPECT_EQ(standin_log_state(focas_standin("full")),
                  fmt::format("{} {} {}", starts + 1, exits, (dir / "focas2.log").string()));
    }
    EXPECT_EQ(standin_log_state(focas_standin("full")),
              fmt::format("{} {} {}", starts + 1, exits + 1, (dir / "focas2.log").string()));
    sources::set_adapters_data_dir(".");

    ASSERT_TRUE(read_once(focas_standin("full"), device(), "/tmp/probe-out/focas2.log"));
    EXPECT_EQ(standin_log_state(focas_standin("full")),
              fmt::format("{} {} /tmp/probe-out/focas2.log", starts + 2, exits + 2));
    dlclose(held);
}

TEST_F(LibraryReadTest, FailuresOfTheRead) {
    auto lib = DlFocasLibrary::load(focas_standin("full"));
    ASSERT_TRUE(lib);
    auto d = device();
    d.host = std::string("127.0.0.1\0x", 11);
    EXPECT_EQ((*lib)->read_device(d).error(), "Invalid host string");
    proto::stop_focas_simulator(*sim_);
    d = device();
    d.timeout_ms = 1000;
    auto r = (*lib)->read_device(d);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("cnc_allclibhndl3 failed with code ")) << r.error();
}

TEST_F(LibraryReadTest, MissingActsIsWarnedOnceAndSkipped) {
    core::test_support::LogCapture logs("kelm_loom::adapters::focas");
    auto lib = DlFocasLibrary::load(focas_standin("no_acts"));
    ASSERT_TRUE(lib) << lib.error();
    EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                "warning: FOCAS2 library lacks optional entry points: cnc_acts (spindle speed)"});
    auto r = (*lib)->read_device(device());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->spindle_speed, std::nullopt);
    EXPECT_TRUE(r->read_warnings.empty());
    EXPECT_FALSE(r->axes.empty());
}

TEST_F(LibraryReadTest, AdapterReadsThroughTheLibrary) {
    FocasAdapter a(FocasConfig{
        .enabled = true, .mode = FocasMode::library, .lib_path = focas_standin("full"), .devices = {device()}});
    ASSERT_TRUE(a.start());
    EXPECT_FALSE(a.use_native());
    auto recs = a.poll();
    ASSERT_TRUE(recs);
    ASSERT_EQ(recs->size(), 1u);
    EXPECT_EQ((*recs)[0].quality, core::DataQuality::good);
    EXPECT_EQ((*recs)[0].axes.size(), 3u);
    EXPECT_TRUE(a.descriptor().connected);
}

TEST_F(LibraryReadTest, HangingLibraryTimesOutAndGuardsTheDevice) {
    bool give_up = false;
    FocasAdapter a(
        FocasConfig{
            .enabled = true, .mode = FocasMode::library, .lib_path = focas_standin("hang"), .devices = {device()}},
        {.wait = [&](auto limit, const auto& wait_for) { return give_up ? false : wait_for(limit); }});
    ASSERT_TRUE(a.start());
    give_up = true;
    auto recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_EQ((*recs)[0].metadata.at("error"), "FOCAS read timed out after 16s");
    recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_EQ((*recs)[0].metadata.at("error"), "previous FOCAS poll still running");
}

TEST(FocasAdapterLibrary, LibraryModeWithoutTheDefaultFileFailsWithTheLoaderText) {
    FocasAdapter a(FocasConfig{.enabled = true, .mode = FocasMode::library, .devices = {{.id = "m", .host = "h"}}});
    ASSERT_TRUE(a.start());
    const auto failure = a.descriptor().last_error;
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("Failed to load FOCAS2 library 'fwlib30i64.dll': ")) << *failure;
    auto recs = a.poll();
    ASSERT_TRUE(recs);
    EXPECT_EQ((*recs)[0].metadata.at("error"), *failure);
}

}  // namespace
}  // namespace kelm::sources::focas
