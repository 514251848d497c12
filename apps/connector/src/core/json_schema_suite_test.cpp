// The public JSON-Schema-Test-Suite, read in place: every case of the
// required files of draft 2020-12 and draft 7 with `format` as an
// annotation, and the date, date-time, email and uuid format files with
// `format` as an assertion. Remote documents are served from the suite's
// remotes folder through the resolver; nothing is fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <kelm_testing/checkout_paths.hpp>
#include <nlohmann/json.hpp>

#include "core/json_schema.hpp"
#include "core/json_text_reader.hpp"

namespace kelm::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Cases this validator does not pass, each with its reason (none today:
// every case of the files run here passes). An entry that no longer
// matches a case fails the run, so the table stays true.
struct SuiteSkip {
    std::string_view file;  // relative to tests/
    std::string_view case_description;
    std::string_view test_description;  // empty: every test of the case
    std::string_view reason;
};

// An entry added here needs the array size raised with it. While it is empty, find_skip returns
// nullptr for every test.
constexpr std::array<SuiteSkip, 0> kSuiteSkips{};

fs::path suite_dir() { return kelm::checkout::testdata_dir() / "json-schema-test-suite"; }

// A file that cannot be opened and one that does not parse both give nullopt. run_suite_file fails
// on that, while for the resolver it means that the document is unknown.
std::optional<json> read_suite_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto value = parse_json_text(text.str());
    if (!value) return std::nullopt;
    return std::move(*value);
}

// http://localhost:1234/<path> served from remotes/<path>.
std::optional<json> suite_remote(std::string_view uri) {
    constexpr std::string_view kPrefix = "http://localhost:1234/";
    if (!uri.starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = uri.substr(kPrefix.size());
    // A path containing ".." counts as an unknown document, not as a file above the remotes
    // folder.
    if (rest.find("..") != std::string_view::npos) return std::nullopt;
    return read_suite_json(suite_dir() / "remotes" / std::string(rest));
}

// Carried across all files of one run. Each test of a case lands in exactly one of the three:
// passed, skipped or failures.
struct SuiteTally {
    int passed = 0;
    int skipped = 0;
    std::vector<std::string> failures;
};

// Marks the matching entry in used as a side effect, which is how stale entries are found later.
// used must be as long as kSuiteSkips, since both share the index.
const SuiteSkip* find_skip(std::string_view file, std::string_view case_description, std::string_view test_description,
                           std::vector<bool>& used) {
    for (std::size_t i = 0; i < kSuiteSkips.size(); ++i) {
        const auto& s = kSuiteSkips[i];
        if (s.file != file || s.case_description != case_description) continue;
        if (!s.test_description.empty() && s.test_description != test_description) continue;
        used[i] = true;
        return &s;
    }
    return nullptr;
}

// Failures are collected and not asserted, so one run reports every failing test. Only an
// unreadable file ends the function early, and the caller then goes on with the next file.
void run_suite_file(const fs::path& path, std::string_view relative, bool draft7, bool formats, SuiteTally& tally,
                    std::vector<bool>& used) {
    auto cases = read_suite_json(path);
    ASSERT_TRUE(cases && cases->is_array()) << path;
    for (const auto& c : *cases) {
        const std::string description = c.at("description").get<std::string>();
        // A copy, because a draft-07 case may get a "$schema" added. Without it the schema would
        // be compiled as draft 2020-12; boolean schemas have no place for the keyword and stay as
        // they are.
        json schema = c.at("schema");
        if (draft7 && schema.is_object() && !schema.contains("$schema"))
            schema["$schema"] = "http://json-schema.org/draft-07/schema#";
        JsonSchemaOptions options;
        options.format_assertion = formats;
        options.resolver = suite_remote;
        // Compiled once for all tests of the case. A refused schema is then counted as a failure
        // of each test, not of the case as a whole.
        auto compiled = compile_json_schema(schema, options);
        for (const auto& t : c.at("tests")) {
            const std::string test = t.at("description").get<std::string>();
            const bool expected = t.at("valid").get<bool>();
            const std::string id = std::string(relative) + " | " + description + " | " + test;
            // Looked up before the compile result, so an entry can also cover a case whose schema
            // is refused.
            if (find_skip(relative, description, test, used)) {
                ++tally.skipped;
                continue;
            }
            if (!compiled) {
                tally.failures.push_back(id + ": schema refused: " + compiled.error().message);
                continue;
            }
            const json& data = t.at("data");
            const bool valid = (*compiled)->is_valid(data);
            // Five are enough, as only their presence is compared: the list must be empty exactly
            // when is_valid says true.
            const auto found = (*compiled)->violations(data, 5);
            if (valid != expected) {
                tally.failures.push_back(id + ": expected " + (expected ? "valid" : "invalid"));
            } else if (found.empty() != valid) {
                tally.failures.push_back(id + ": the violations disagree with the verdict");
            } else {
                ++tally.passed;
            }
        }
    }
}

// Does not go into subfolders, which keeps "optional" out of the required files. The iterator's
// order is unspecified, so sorting gives the same report order on every machine.
std::vector<fs::path> suite_json_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".json") out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

void expect_suite_clean(const SuiteTally& tally, std::string_view what) {
    std::cout << what << ": " << tally.passed << " passed, " << tally.skipped << " skipped, "
              << tally.failures.size() << " failed\n";
    for (const auto& f : tally.failures) ADD_FAILURE() << f;
}

struct SuiteDraft {
    std::string_view folder;
    bool draft7;
};

class JsonSchemaSuite : public ::testing::TestWithParam<SuiteDraft> {};

TEST_P(JsonSchemaSuite, RequiredFilesPassWithFormatAsAnnotation) {
    const auto& draft = GetParam();
    std::vector<bool> used(std::size(kSuiteSkips), false);
    SuiteTally tally;
    const fs::path dir = suite_dir() / "tests" / std::string(draft.folder);
    const auto files = suite_json_files(dir);
    ASSERT_FALSE(files.empty()) << dir;
    for (const auto& file : files) {
        const std::string relative = std::string(draft.folder) + "/" + file.filename().string();
        run_suite_file(file, relative, draft.draft7, false, tally, used);
    }
    expect_suite_clean(tally, draft.folder);
    // Looks only at entries this test could have matched: those of its own draft folder and
    // outside "/optional/". The rest belong to the other draft or to the format test, whose used
    // lists are separate.
    for (std::size_t i = 0; i < std::size(kSuiteSkips); ++i)
        if (kSuiteSkips[i].file.starts_with(draft.folder) &&
            !kSuiteSkips[i].file.contains("/optional/") && !used[i])
            ADD_FAILURE() << "skip entry matches no case: " << kSuiteSkips[i].file << " | "
                          << kSuiteSkips[i].case_description;
}

TEST_P(JsonSchemaSuite, FormatFilesPassWithFormatAsAssertion) {
    const auto& draft = GetParam();
    std::vector<std::string_view> names = {"date.json", "date-time.json", "email.json"};
    // The uuid format came after draft-07, so that folder is not asked for such a file.
    if (!draft.draft7) names.push_back("uuid.json");
    std::vector<bool> used(std::size(kSuiteSkips), false);
    SuiteTally tally;
    for (auto name : names) {
        const std::string relative = std::string(draft.folder) + "/optional/format/" + std::string(name);
        run_suite_file(suite_dir() / "tests" / relative, relative, draft.draft7, true, tally, used);
    }
    expect_suite_clean(tally, std::string(draft.folder) + " formats");
}

// Test names may hold letters, digits and underscores, so the folder name "draft2020-12" cannot
// serve as one and is spelled with an underscore.
INSTANTIATE_TEST_SUITE_P(Drafts, JsonSchemaSuite,
                         ::testing::Values(SuiteDraft{"draft2020-12", false}, SuiteDraft{"draft7", true}),
                         [](const auto& draft_info) { return draft_info.param.draft7 ? std::string("draft7") : std::string("draft2020_12"); });

}  // namespace
}  // namespace kelm::core
