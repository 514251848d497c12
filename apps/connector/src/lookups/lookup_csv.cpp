#include "lookups/lookup_csv.hpp"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "lookups/lookup_checks.hpp"

namespace kelm::lookups {
namespace {

constexpr std::size_t kMaxDataRecords = 100000;
constexpr std::size_t kMaxFindings = 50;

using Record = std::vector<std::string>;

// The records of the text, or the one finding that stopped reading. The
// characters that steer the reader are ASCII, so reading UTF-8 byte by byte
// treats every other character whole.
struct CsvRecords {
    std::vector<Record> records;
    std::optional<release::ImportLineError> stop;
};

class RecordReader {
public:
    RecordReader(std::string_view text, char separator) : text_(text), separator_(separator) {}

    CsvRecords read() {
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
                if (!cell_.empty() || quoted_) {
                    out_.stop = release::ImportLineError{
                        0, fmt::format("line {}: a quote inside an unquoted field (quote the whole field and "
                                       "double the inner quotes)",
                                       line_)};
                    return std::move(out_);
                }
                quoted_ = true;
                inside_ = true;
            } else if (c == separator_) {
                record_.push_back(std::move(cell_));
                cell_.clear();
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
        if (inside_) {
            out_.stop = release::ImportLineError{0, "the file ends inside a quoted field (a quote is not closed)"};
            return std::move(out_);
        }
        end_record();
        return std::move(out_);
    }

private:
    // A line with no cell, no text and no quotes was blank and is dropped.
    void end_record() {
        if (record_.empty() && cell_.empty() && !quoted_) return;
        record_.push_back(std::move(cell_));
        out_.records.push_back(std::move(record_));
        record_.clear();
        cell_.clear();
        quoted_ = false;
    }

    std::string_view text_;
    char separator_;
    CsvRecords out_;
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
    CsvFile out;
    CsvRecords read = RecordReader(text, csv_separator(text)).read();
    if (read.stop) {
        out.findings.push_back(std::move(*read.stop));
        return out;
    }
    if (read.records.empty()) {
        out.findings.push_back({1, "the file is empty: expected a header row"});
        return out;
    }

    const Record& header = read.records.front();
    std::size_t key_index = 0;
    for (std::size_t i = 0; i < header.size(); ++i)
        if (core::eq_ignore_ascii_case(core::trim_unicode(header[i]), "key")) {
            key_index = i;
            break;
        }
    std::vector<ValueColumn> columns;
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < header.size(); ++i) {
        // The header's findings stop at the same cap as the rows': a header of
        // a million bad cells must not become a report of a million lines.
        if (out.findings.size() >= kMaxFindings) break;
        if (i == key_index) continue;
        std::string name(core::trim_unicode(header[i]));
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

    const std::size_t data_records = read.records.size() - 1;
    if (data_records > kMaxDataRecords) out.findings.push_back({0, "more than 100000 rows"});

    core::TextMap<std::uint64_t> first_line;
    first_line.reserve(data_records);
    out.rows.reserve(data_records);
    for (std::size_t r = 1; r < read.records.size(); ++r) {
        if (out.findings.size() >= kMaxFindings) break;
        Record& record = read.records[r];
        const std::uint64_t line = r + 1;
        if (record.size() != header.size()) {
            out.findings.push_back(
                {line, fmt::format("row has {} fields, the header has {}", record.size(), header.size())});
            continue;
        }
        release::LookupRow row;
        row.key = std::string(core::trim_unicode(record[key_index]));
        for (ValueColumn& c : columns) row.values.emplace(c.name, nlohmann::json(std::move(record[c.index])));
        if (auto ok = check_lookup_entry(row.key, row.values); !ok) {
            out.findings.push_back({line, std::move(ok.error().message)});
            continue;
        }
        auto [at, fresh] = first_line.try_emplace(row.key, line);
        if (!fresh) {
            out.findings.push_back({line, fmt::format("duplicate key '{}' (first on row {})", row.key, at->second)});
            continue;
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

}  // namespace kelm::lookups
