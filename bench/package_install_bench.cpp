// Install, upgrade and uninstall of a package of 200 items (50 sub-flows,
// event types, apps and OpenAPI documents) over the real stores in a fresh
// data directory, in milliseconds, with the share of install and upgrade
// spent in the content check that precedes their first change.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/store/apps_file.hpp"
#include "events/event_catalogue.hpp"
#include "flow/openapi/openapi_registry.hpp"
#include "package_tools/package_content_check.hpp"
#include "package_tools/package_install.hpp"
#include "packages/package_context.hpp"
#include "packages/package_index.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace packages = kelm::packages;
namespace tools = kelm::package_tools;

// Four kinds of 50 make the 200 items that the printed heading gives as fixed text.
constexpr int kEach = 50;
// An odd count gives median() a true middle value.
constexpr int kRuns = 5;

// Only the manifest version and the app titles depend on the argument. The upgrade from 1.0.0 to
// 1.1.0 therefore meets 50 changed apps, while the sub-flows, event types and OpenAPI documents
// are the same in both.
packages::Envelope package(const std::string& version) {
    json subflows = json::array(), events = json::array(), apps = json::array(), openapi = json::array();
    for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(i);
        // In these JSON initialisers a list made up of string-keyed pairs turns into an object.
        // The additional braces round the single edge keep "edges" an array holding one object.
        subflows.push_back(
            {{"id", "s" + n},
             {"title", "S" + n},
             {"description", ""},
             {"nodes", {{{"id", "in"}, {"type", "subflow_in"}}, {{"id", "out"}, {"type", "subflow_out"}}}},
             {"edges", {{{"from", "in"}, {"to", "out"}}}}});
        // Kept in a variable because the app of the same index refers to it below.
        const std::string type = "bench.order.e" + n;
        events.push_back({{"name", type},
                          {"title", "Type " + n},
                          {"description", "A bench event."},
                          {"owner", "Bench"},
                          {"object", "order"},
                          {"version", 1},
                          {"schema", {{"type", "object"}, {"properties", {{"id", {{"type", "string"}}}}}}},
                          {"example", {{"id", "o-1"}}}});
        // Each app takes the schema of its collection from an event type in the same package:
        // app-7 uses bench.order.e7. Renaming the events without the apps would leave these
        // references pointing at nothing in the package.
        apps.push_back({{"id", "app-" + n},
                        {"title", "App " + n + " " + version},
                        {"collections", {{"orders", {{"schema_from_event", type}}}}},
                        {"pages", {{{"id", "home"}, {"title", "Home"}, {"components", json::array()}}}}});
        openapi.push_back(
            {{"id", "api" + n},
             {"title", "Api " + n},
             {"spec",
              {{"openapi", "3.0.0"},
               {"info", {{"title", "Api"}, {"version", "1"}}},
               {"paths",
                {{"/orders",
                  {{"post", {{"operationId", "create"}, {"responses", {{"200", {{"description", "ok"}}}}}}}}}}}}}});
    }
    packages::Envelope envelope;
    envelope.format = std::string(packages::kPackageFormat);
    envelope.payload = {{"manifest",
                         {{"name", "com.example.bench"},
                          {"version", version},
                          {"title", "Bench"},
                          {"description", "Two hundred items."},
                          {"author", "Bench"},
                          {"license", "MIT"},
                          {"requires", "2.0.0"}}},
                        {"contents",
                         {{"subflows", subflows},
                          {"examples", json::array()},
                          {"apps", apps},
                          {"openapi", openapi},
                          {"events", events}}}};
    // Nothing here signs the envelope, which is why main() sets allow_unsigned before installing
    // it.
    return envelope;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's samples in their order. The list must not be empty.
// Five values yield the one at index 2; an even count would yield the upper of the two middle
// values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Whatever the callable returns is dropped, so each caller handles errors inside its own lambda,
// within the measured time.
template <class F>
double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return ms_since(start);
}

}  // namespace

int main() {
    const auto v1 = package("1.0.0");
    const auto v2 = package("1.1.0");
    std::vector<double> install, upgrade, uninstall, install_check, upgrade_check;
    for (int run = 0; run < kRuns; ++run) {
        const fs::path dir = fs::temp_directory_path() / ("kelm-bench-packages-" + std::to_string(run));
        // Clears what an interrupted earlier run may have left under the same name, so that every
        // run starts from empty stores.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Built anew for each run over that run's directory. The three operations below share
        // these stores and depend on their order: upgrade needs what install wrote, and uninstall
        // needs the package to be present.
        tools::PackageTargets targets{
            .index = std::make_shared<packages::PackageIndex>(dir),
            .live = {.event_catalogue = kelm::events::EventCatalogue::load(dir / "events"),
                     .app_store = kelm::apps::AppsFile::load(dir).value(),
                     .openapi_registry = std::make_shared<kelm::pipeline::openapi::OpenApiRegistry>(),
                     .deployed_flow = nullptr}};
        auto context = packages::PackageContext{.installed_by = "bench",
                                                .source = "upload",
                                                .settings = {},
                                                .running = packages::program_version(),
                                                .deployed_flow = nullptr};
        context.settings.allow_unsigned = true;
        // Payloads are read outside the clock and serve only the separate content checks. The
        // install and upgrade tasks are handed the whole envelopes.
        const auto p1 = packages::Payload::from_envelope(v1).value();
        const auto p2 = packages::Payload::from_envelope(v2).value();

        // Measured on its own before the install, while the stores are still empty, so it meets
        // the same state as the install that follows. The first null stands where the upgrade
        // check passes the package already held.
        install_check.push_back(timed([&] { (void)tools::check_package_bundle(p1, nullptr, nullptr, targets); }));
        // A failure is printed and the loop goes on, with the time still counted. Figures printed
        // beside an error on stderr therefore do not describe a completed operation.
        install.push_back(timed([&] {
            if (auto got = tools::install_package_task(v1, context, targets); !got)
                std::fprintf(stderr, "install: %s\n", got.error().text().c_str());
        }));
        // Fetched between install and upgrade, so it is the entry for 1.0.0 that the upgrade check
        // compares against. Fetching it after the upgrade would give the check the wrong starting
        // point.
        const auto held = targets.index->get("com.example.bench");
        upgrade_check.push_back(timed([&] { (void)tools::check_package_bundle(p2, held.get(), nullptr, targets); }));
        upgrade.push_back(timed([&] {
            if (auto got = tools::upgrade_package_task(v2, context, targets); !got)
                std::fprintf(stderr, "upgrade: %s\n", got.error().text().c_str());
        }));
        // Runs after the upgrade, so it is version 1.1.0 that gets removed.
        uninstall.push_back(timed([&] {
            if (auto got = tools::uninstall_package_task("com.example.bench", context, targets); !got)
                std::fprintf(stderr, "uninstall: %s\n", got.error().text().c_str());
        }));
        fs::remove_all(dir);
    }
    std::printf("%-36s %10s %16s\n", "200 items, median of 5", "ms", "content check");
    // The share divides one median by another, and the two may come from different runs. A check
    // of 30 ms beside an install of 120 ms prints 25%.
    std::printf("%-36s %10.1f %15.0f%%\n", "install", median(install), 100 * median(install_check) / median(install));
    std::printf("%-36s %10.1f %15.0f%%\n", "upgrade", median(upgrade), 100 * median(upgrade_check) / median(upgrade));
    // Uninstall has no separately measured check, so its last column holds a dash.
    std::printf("%-36s %10.1f %16s\n", "uninstall", median(uninstall), "-");
    return 0;
}
