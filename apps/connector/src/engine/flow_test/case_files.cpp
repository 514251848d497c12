/*
 * Turns a directory of JSON files into one flat list of cases: the files are listed and sorted,
 * each document is split by its shape, and each resulting value is read into a case record. A file
 * or value that fails on the way becomes an item holding the message, and loading goes on with the
 * next one.
 */
#include "engine/flow_test/case_files.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/json_text_reader.hpp"
#include "core/text_file.hpp"
#include "core/utf8.hpp"

namespace kelm::pipeline::flow_test {
namespace {

namespace fs = std::filesystem;

Result<std::string> read_text(const fs::path& path) {
    return core::read_file_bytes(path.string());
}

// The case values of one document by its shape, or the `cases` failure.
std::optional<std::vector<nlohmann::json>> case_values(nlohmann::json& doc) {
    // An empty array gives no cases and no failure.
    if (doc.is_array()) return std::vector<nlohmann::json>(doc.begin(), doc.end());
    // A document with both `cases` and `source` is taken as a single case, whose reader then
    // refuses `cases` as an unknown member.
    if (doc.is_object() && doc.contains("cases") && !doc.contains("source")) {
        auto& cases = doc["cases"];
        if (!cases.is_array()) return std::nullopt;
        return std::vector<nlohmann::json>(cases.begin(), cases.end());
    }
    // Moves the document out, so the caller must not use it afterwards.
    return std::vector<nlohmann::json>{std::move(doc)};
}

}  // namespace

std::vector<fs::path> test_case_files(const fs::path& dir, std::error_code& ec) {
    std::vector<fs::path> files;
    fs::directory_iterator it(dir, ec);
    // The caller has to check `ec`: an empty list alone can also mean a directory without case
    // files.
    if (ec) return files;
    for (const auto& entry : it) {
        const fs::path name = entry.path().filename();
        // A bare ".json" has no extension.
        if (name.extension() != ".json" || name.stem().empty() || name == "vars.json") continue;
        // Kept apart from `ec`, so an entry whose status cannot be read, such as a dangling link,
        // is skipped without failing the listing.
        std::error_code status_ec;
        if (!fs::is_regular_file(entry.path(), status_ec)) continue;
        files.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting makes runs repeatable. "B.json" comes
    // before "a.json".
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

Result<std::vector<LoadedCase>> load_test_cases(const fs::path& dir) {
    std::error_code ec;
    const auto files = test_case_files(dir, ec);
    if (ec) return fail(fmt::format("{}: {}", dir.string(), ec.message()));
    std::vector<LoadedCase> out;
    for (const auto& path : files) {
        // Invalid UTF-8 in a name becomes replacement characters (surrogates
        // and overlong forms included, which an XML report could not carry).
        const std::string label = "tests/" + core::utf8_lossy(path.filename().string());
        const std::string stem = core::utf8_lossy(path.stem().string());
        auto text = read_text(path);
        if (!text) {
            out.push_back({label, stem, fmt::format("{}: {}", label, text.error().message)});
            continue;
        }
        auto doc = core::parse_json_text(*text);
        if (!doc) {
            out.push_back({label, stem, fmt::format("{}: {}", label, doc.error().message)});
            continue;
        }
        auto values = case_values(*doc);
        if (!values) {
            out.push_back({label, stem, fmt::format("{}: `cases` must be an array", label)});
            continue;
        }
        for (std::size_t i = 0; i < values->size(); ++i) {
            const auto& value = (*values)[i];
            std::string name;
            if (value.is_object() && value.contains("name") && value["name"].is_string()) {
                name = value["name"].get<std::string>();
            } else if (values->size() < 2) {
                name = stem;
            } else {
                // The number is the position in the file, named cases included: in orders.json
                // with a named first case and an unnamed second, the second is "orders#2".
                name = fmt::format("{}#{}", stem, i + 1);
            }
            auto read = core::read_json_value<Case>(value);
            if (!read) {
                out.push_back({label, name, fmt::format("{}: case '{}': {}", label, name, read.error().with_path())});
                continue;
            }
            out.push_back({label, std::move(name), std::move(*read)});
        }
    }
    return out;
}

}  // namespace kelm::pipeline::flow_test
