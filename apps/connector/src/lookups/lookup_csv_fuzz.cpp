// Fuzz target for the lookup CSV reader: any UTF-8 text (what the import is
// given) is read into checked rows or findings, never a crash; a file without
// findings holds only rows the store accepts, each key once and each row with
// every value column; a quoting or empty-file finding stands alone; row
// checking stops at 50 findings. A clean file then imports into a table of
// an in-memory store with the same counts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "lookups/lookup_checks.hpp"
#include "lookups/lookup_csv.hpp"
#include "lookups/lookup_store.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "lookup_csv_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// "line <n>: a quote inside ...": matched whole, since other findings quote
// the file's own text, which may hold the same words.
bool quote_finding(std::string_view message) {
    constexpr std::string_view tail =
        ": a quote inside an unquoted field (quote the whole field and double the inner quotes)";
    if (!message.starts_with("line ") || !message.ends_with(tail)) return false;
    const auto number = message.substr(5, message.size() - 5 - tail.size());
    return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

bool stops_reading(std::string_view message) {
    return quote_finding(message) || message == "the file ends inside a quoted field (a quote is not closed)" ||
           message == "the file is empty: expected a header row";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelm::lookups;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!kelm::core::is_valid_utf8(text)) return 0;

    const CsvFile file = read_lookup_csv(text);
    std::size_t row_findings = 0;
    for (const auto& f : file.findings) {
        if (f.message.empty()) fault("empty finding", text);
        if (!kelm::core::is_valid_utf8(f.message)) fault("finding is not UTF-8", f.message);
        if (stops_reading(f.message) && (file.findings.size() != 1 || !file.rows.empty() || !file.columns.empty()))
            fault("a finding that stops reading is not alone", f.message);
        if (f.line >= 2) ++row_findings;
    }
    if (row_findings > 50) fault("row checking went past 50 findings", text);
    if (auto ok = check_lookup_columns(file.columns); !ok && file.columns.size() <= 64)
        fault("a refused column was kept", ok.error().message);

    kelm::core::TextSet keys;
    for (const auto& row : file.rows) {
        if (auto ok = check_lookup_entry(row.key, row.values); !ok) fault("a refused row was kept", ok.error().message);
        if (!keys.insert(row.key).second) fault("a key was kept twice", row.key);
        if (row.values.size() != file.columns.size()) fault("a row lacks a value column", row.key);
    }
    if (!file.findings.empty()) return 0;

    static const auto store = [] {
        auto s = LookupStore::open_memory();
        if (!s->upsert_table("t", kelm::release::LookupKind::codelist, "", "", std::nullopt)) std::abort();
        return s;
    }();
    auto report = store->import_csv("t", text, LookupImportMode::replace, false);
    if (!report) fault("import failed", report.error().message);
    if (report->ok != (file.columns.size() <= 64)) fault("import and reader disagree", text);
    if (report->ok) {
        if (report->rows != file.rows.size() || report->created + report->updated != report->rows)
            fault("import counts disagree", text);
        auto page = store->query_entries("t", std::nullopt, 1, 0);
        if (!page || page->total != file.rows.size()) fault("replace left other entries", text);
    }
    return 0;
}
