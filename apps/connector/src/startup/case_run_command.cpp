/*
 * Runs a layout's test cases against its flow in an offline engine and turns the outcome into
 * reports and an exit status. Control runs straight down: options, layout, configuration and
 * variables, case files, definitions, engine, flow preparation, then the cases one by one. A
 * problem in the steps up to the engine's creation ends the run at once with status 2. From flow
 * preparation on, problems are collected as results instead, so that one report carries them all.
 */
#include "startup/case_run_command.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "apps/store/apps_definitions.hpp"
#include "apps/store/apps_file.hpp"
#include "core/utf8.hpp"
#include "engine/deploy/flow_runtime.hpp"
#include "engine/flow_test/case_run.hpp"
#include "engine/flow_test/case_files.hpp"
#include "engine/flow_test/case_report.hpp"
#include "events/catalogue_definitions.hpp"
#include "events/event_catalogue.hpp"
#include "lookups/lookup_definitions.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "release/layout/layout_read.hpp"
#include "startup/command_line.hpp"
#include "startup/offline_data_dir.hpp"
#include "startup/offline_engine.hpp"
#include "startup/offline_vars.hpp"
#include "startup/usage_texts.hpp"

namespace kelm::startup {
namespace {

namespace fs = std::filesystem;
using pipeline::flow_test::CaseResult;
using pipeline::flow_test::LoadedCase;

// Only a wrong command line prints the usage text; fatal() below gives the same status without it.
int usage_failure(std::ostream& err, std::string_view message) {
    err << "test: " << message << "\n\n" << kTestUsage << "\n";
    return 2;
}

int fatal(std::ostream& err, std::string_view message) {
    err << "test: " << message << "\n";
    return 2;
}

// The last component of the directory's canonical path; "kelm-loom" for
// a root.
std::string suite_name(const fs::path& dir) {
    std::error_code ec;
    // Resolving the path first lets `--dir .` take the real directory's name. The error_code form
    // does not throw on a missing path, which is then used as given.
    fs::path resolved = fs::canonical(dir, ec);
    if (ec) resolved = dir;
    fs::path name = resolved.filename();
    // A path with a trailing slash has an empty filename: for "plant/line/" the parent is
    // "plant/line", which gives "line".
    if (name.empty()) name = resolved.parent_path().filename();
    if (name.empty() || name == "." || name == "..") return "kelm-loom";
    // Invalid UTF-8 becomes replacement characters (surrogates and overlong
    // forms included, which an XML report could not carry).
    return core::utf8_lossy(name.string());
}

Result<void> merge_vars_file(release::vars::VarMap& vars, const fs::path& path) {
    auto read = read_vars_file(path);
    if (!read) return fail(std::move(read.error()));
    // Later files win: a name already in the map is overwritten, so the order of the calls sets
    // the precedence.
    for (auto& [name, value] : *read) vars[name] = std::move(value);
    return {};
}

std::string flow_issue_line(const pipeline::model::FlowIssue& issue) {
    return issue.node_id ? fmt::format("node '{}': {}", *issue.node_id, issue.message) : issue.message;
}

// The text that `--filter` is searched in, such as "orders.json::rejects empty".
std::string case_key(const LoadedCase& c) { return c.file + "::" + c.name; }

}  // namespace

int test_command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    // Checked before the options are parsed, so help works without `--dir` and next to options
    // that would be refused.
    if (std::ranges::any_of(args, [](const std::string& a) { return a == "-h" || a == "--help"; })) {
        out << kTestUsage;
        return 0;
    }
    static constexpr std::string_view kOptions[] = {"dir", "config", "vars", "junit", "filter"};
    auto options = parse_cli_options(args, kOptions, {});
    if (!options) return usage_failure(err, options.error().message);
    if (!options->values.contains("dir")) return usage_failure(err, "--dir is required");
    const auto& values = options->values;
    const fs::path dir = values.at("dir");
    const std::string suite = suite_name(dir);

    auto layout = release::layout::read_layout(dir);
    if (!layout) return fatal(err, layout.error().chain());

    // Only the configuration counts here: the data directory is never used.
    CliOptions config_only;
    if (auto config = values.find("config"); config != values.end()) config_only.values["config"] = config->second;
    // The environment lookup answers nothing, so variables set in the calling shell cannot change
    // which configuration is resolved here.
    auto resolved = resolve_data_dir(config_only, [](const char*) { return std::optional<std::string>(); });
    if (!resolved) return fatal(err, resolved.error().chain());
    pipeline::ReleaseSettings release = resolved->release;
    release.data_dir.clear();

    // Lowest precedence first: the configuration's variables, then the `--vars` file, then the
    // layout's tests/vars.json. A name set in all three ends with the value from tests/vars.json.
    release::vars::VarMap vars = resolved->config_vars;
    if (auto file = values.find("vars"); file != values.end()) {
        if (auto merged = merge_vars_file(vars, file->second); !merged) return fatal(err, merged.error().chain());
    }
    const fs::path tests_dir = dir / "tests";
    const fs::path repo_vars = tests_dir / "vars.json";
    std::error_code ec;
    // A missing vars.json is no error and is skipped, whereas a `--vars` file that cannot be read
    // ends the run.
    if (fs::is_regular_file(repo_vars, ec)) {
        if (auto merged = merge_vars_file(vars, repo_vars); !merged) return fatal(err, merged.error().chain());
    }

    auto loaded = pipeline::flow_test::load_test_cases(tests_dir);
    if (!loaded) return fatal(err, loaded.error().chain());
    std::vector<LoadedCase> cases = std::move(*loaded);
    // An empty selection is a failure in both branches, so a mistyped filter or an empty directory
    // cannot pass as a successful run.
    if (auto filter = values.find("filter"); filter == values.end()) {
        if (cases.empty())
            return fatal(err, fmt::format("{}: no test cases (*.json other than vars.json)", tests_dir.string()));
    } else {
        // A plain, case-sensitive substring match: "orders.json::" keeps that file's cases, and an
        // empty filter keeps every case.
        std::erase_if(cases, [&](const LoadedCase& c) { return case_key(c).find(filter->second) == std::string::npos; });
        if (cases.empty()) return fatal(err, fmt::format("no test case matches the filter '{}'", filter->second));
    }

    {
        // The definitions go in before the flow is prepared and the cases run; the cases are later
        // handed the store that lookup_store() returns.
        events::CatalogueDefinitions catalogue(events::event_catalogue());
        lookups::LookupDefinitions tables(lookups::lookup_store());
        // The layout's apps are checked and then dropped with this store.
        apps::AppsFileDefinitions scratch_apps([memory = apps::AppsFile::memory()] { return memory; });
        if (auto applied = release::versions::apply_definitions(
                layout->defs, {.events = &catalogue, .lookups = &tables, .apps = &scratch_apps});
            !applied)
            return fatal(err, "definitions: " + applied.error().chain());
    }

    // `release` and `vars` are moved from here and must not be read afterwards.
    auto engine = OfflineEngine::create(
        {.release = std::move(release), .transform = resolved->transform, .vars = std::move(vars)});
    if (!engine) return fatal(err, engine.error().chain());
    const auto& doc = layout->document;

    std::vector<CaseResult> results;
    const auto findings = (*engine)->run(pipeline::deploy::prepare_flow((*engine)->executor(), (*engine)->services(), doc));
    // Compile issues become one failed result, joined by line breaks, so they reach both reports
    // and make the status 1. The cases still run after it.
    if (!findings.issues.empty()) {
        std::string message;
        for (const auto& issue : findings.issues) {
            if (!message.empty()) message += "\n";
            message += flow_issue_line(issue);
        }
        results.push_back({"flows", "flow compiles", std::move(message), 0});
    }

    const auto context = (*engine)->test_context();
    const auto store = lookups::lookup_store();
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        std::optional<std::string> failure;
        // A case that could not be loaded still gets a result, with its load error as the failure
        // text.
        if (const auto* test = c.loaded()) {
            failure = (*engine)->run(pipeline::flow_test::run_test_case(context, doc, *test, *store));
        } else {
            failure = *c.failure();
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        results.push_back({c.file, c.name, std::move(failure), static_cast<std::uint64_t>(elapsed.count())});
    }

    out << pipeline::flow_test::render_console_report(results);
    // The console report is out before the JUnit file is tried, so a failed write does not lose
    // it.
    out.flush();
    if (auto junit = values.find("junit"); junit != values.end()) {
        std::ofstream file(junit->second, std::ios::binary | std::ios::trunc);
        const std::string xml = pipeline::flow_test::render_junit_report(suite, results);
        if (file) file << xml;
        // Closing before the last check brings out write errors still held in the buffer, such as
        // a full disk, which the destructor would not report.
        if (file) file.close();
        if (!file) {
            const int code = errno;
            err << "test: cannot write " << junit->second << ": " << std::error_code(code, std::generic_category()).message()
                << "\n";
            return 2;
        }
    }
    // A result counts as failed when it holds a failure text, even an empty one.
    return std::ranges::any_of(results, [](const CaseResult& r) { return r.failure.has_value(); }) ? 1 : 0;
}

}  // namespace kelm::startup
