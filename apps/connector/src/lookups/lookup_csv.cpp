#include "lookups/lookup_csv.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "lookups/lookup_checks.hpp"

namespace kelm::lookups {
namespace {

constexpr std::size_t kMaxDataRecords = 100000;
constexpr std::size_t kMaxFindings = 50;
// Header cells held: far above the columns a table may have, so a longer
// header fails on its column count all the same.
constexpr std::size_t kMaxKeptCells = 1024;

// One record's cells, those past `keep` only counted: no record's cells
// beyond what a table can take are worth holding.
struct Record {
    std::vector<std::string> cells;
    std::size_t count = 0;
};

// Hands each record to `on_record` as it ends, so a file is never held as
// records, and answers the one finding that stopped reading. The characters
// that steer the reader are ASCII, so reading UTF-8 byte by byte treats
// every other character whole.
class RecordReader {
public:
    RecordReader(std::string_view text, char separator) : text_(text), separator_(separator) {}

    void keep_at_most(std::size_t cells) { keep_ = cells; }

    std::optional<release::ImportLineError> read(const std::function<void(Record&)>& on_record) {
        on_record_ = &on_record;
        std::size_t i = 0;
        while (i < text_.size()) {
            const char c = text_[i];
            if (inside_) {
                if (c == '"') {
                    if (i + 1 < text_.size() && text_[i + 1] == '"') {
                        cell_ += '"';
                        i += 2;
                        continue;
                    }
                    // The character after a closing quote is read outside.
                    inside_ = false;
                    ++i;
                    continue;
                }
                if (c == '\n') ++line_;
                cell_ += c;
                ++i;
                continue;
            }
            if (c == '"') {
                if (!cell_.empty() || quoted_)
                    return release::ImportLineError{
                        0, fmt::format("line {}: a quote inside an unquoted field (quote the whole field and "
                                       "double the inner quotes)",
                                       line_)};
                quoted_ = true;
                inside_ = true;
            } else if (c == separator_) {
                end_cell();
                quoted_ = false;
            } else if (c == '\n' || c == '\r') {
                if (c == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') ++i;
                end_record();
                ++line_;
            } else {
                cell_ += c;
            }
            ++i;
        }
        if (inside_) return release::ImportLineError{0, "the file ends inside a quoted field (a quote is not closed)"};
        end_record();
        return std::nullopt;
    }

private:
    void end_cell() {
        if (record_.cells.size() < keep_) record_.cells.push_back(std::move(cell_));
        ++record_.count;
        cell_.clear();
    }

    // A line with no cell, no text and no quotes was blank and is dropped.
    void end_record() {
        if (record_.count == 0 && cell_.empty() && !quoted_) return;
        end_cell();
        (*on_record_)(record_);
        record_.cells.clear();
        record_.count = 0;
        quoted_ = false;
    }

    std::string_view text_;
    char separator_;
    const std::function<void(Record&)>* on_record_ = nullptr;
    std::size_t keep_ = kMaxKeptCells;
    Record record_;
    std::string cell_;
    bool quoted_ = false;
    bool inside_ = false;
    std::uint64_t line_ = 1;
};

struct ValueColumn {
    std::size_t index;
    std::string name;
};

}  // namespace

char csv_separator(std::string_view text) {
    std::size_t commas = 0;
    std::size_t tabs = 0;
    std::size_t semicolons = 0;
    bool inside = false;
    for (const char c : text) {
        if (c == '"') {
            inside = !inside;
            continue;
        }
        if (inside) continue;
        if (c == '\r' || c == '\n') break;
        if (c == ',') ++commas;
        if (c == '\t') ++tabs;
        if (c == ';') ++semicolons;
    }
    if (commas >= tabs && commas >= semicolons) return ',';
    return tabs >= semicolons ? '\t' : ';';
}

CsvFile read_lookup_csv(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const char separator = csv_separator(text);
    // A first pass counts the records without holding a cell, so that the
    // row limit's finding takes its place (after the header's, before the
    // rows') and its share of the findings cap, as the rows are checked.
    std::size_t records = 0;
    {
        RecordReader counter(text, separator);
        counter.keep_at_most(0);
        const std::function<void(Record&)> count = [&](Record&) { ++records; };
        if (auto stop = counter.read(count)) {
            CsvFile stopped;
            stopped.findings.push_back(std::move(*stop));
            return stopped;
        }
    }
    CsvFile out;
    if (records == 0) {
        out.findings.push_back({1, "the file is empty: expected a header row"});
        return out;
    }
    const bool over_limit = records - 1 > kMaxDataRecords;
    std::optional<std::size_t> header_cells;
    std::size_t key_index = 0;
    std::vector<ValueColumn> columns;
    std::size_t data_records = 0;
    core::TextMap<std::uint64_t> first_line;

    const auto on_header = [&](Record& header) {
        header_cells = header.count;
        for (std::size_t i = 0; i < header.cells.size(); ++i)
            if (core::eq_ignore_ascii_case(core::trim_unicode(header.cells[i]), "key")) {
                key_index = i;
                break;
            }
        std::unordered_set<std::string> seen;
        for (std::size_t i = 0; i < header.cells.size(); ++i) {
            // The header's findings stop at the same cap as the rows': a header
            // of a million bad cells must not become a report of a million lines.
            if (out.findings.size() >= kMaxFindings) break;
            if (i == key_index) continue;
            std::string name(core::trim_unicode(header.cells[i]));
            if (auto ok = check_column_name(name); !ok) {
                out.findings.push_back({1, std::move(ok.error().message)});
                continue;
            }
            if (!seen.insert(name).second) {
                out.findings.push_back({1, fmt::format("duplicate column '{}'", name)});
                continue;
            }
            columns.push_back({i, std::move(name)});
        }
        for (const ValueColumn& c : columns) out.columns.push_back(c.name);
        if (over_limit) out.findings.push_back({0, "more than 100000 rows"});
    };
    // Past the row limit the rows are still checked and counted, but not
    // held: the import fails then, and holding them would only cost memory.
    const auto on_data = [&](Record& record) {
        const std::uint64_t line = ++data_records + 1;
        if (out.findings.size() >= kMaxFindings) return;
        if (record.count != *header_cells) {
            out.findings.push_back(
                {line, fmt::format("row has {} fields, the header has {}", record.count, *header_cells)});
            return;
        }
        release::LookupRow row;
        row.key = std::string(core::trim_unicode(record.cells[key_index]));
        for (ValueColumn& c : columns) row.values.emplace(c.name, nlohmann::json(std::move(record.cells[c.index])));
        if (auto ok = check_lookup_entry(row.key, row.values); !ok) {
            out.findings.push_back({line, std::move(ok.error().message)});
            return;
        }
        auto [at, fresh] = first_line.try_emplace(row.key, line);
        if (!fresh) {
            out.findings.push_back({line, fmt::format("duplicate key '{}' (first on row {})", row.key, at->second)});
            return;
        }
        // A file of more value columns than a table may have fails as well:
        // its rows, each holding every column, would only cost memory.
        if (data_records > kMaxDataRecords || columns.size() > kMaxLookupColumns) {
            ++out.rows_not_held;
        } else {
            out.rows.push_back(std::move(row));
            out.row_lines.push_back(line);
        }
    };

    RecordReader reader(text, separator);
    const std::function<void(Record&)> on_record = [&](Record& record) {
        if (header_cells) return on_data(record);
        on_header(record);
        reader.keep_at_most(std::min(*header_cells, kMaxKeptCells));
    };
    (void)reader.read(on_record);
    return out;
}

}  // namespace kelm::lookups
