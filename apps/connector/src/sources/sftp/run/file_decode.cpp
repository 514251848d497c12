#include "sources/sftp/run/file_decode.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json_text_reader.hpp"
#include "core/text.hpp"
#include "flow/values/record_path.hpp"
#include "sftp/csv_opts.hpp"
#include "xml/xml_value.hpp"

namespace kelm::pipeline::sftp_source {
namespace {

using nlohmann::json;
using sources::poll::SftpFileFormat;
using sources::poll::SftpFormat;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The text is valid UTF-8 by now: one scalar value and its length.
std::pair<char32_t, std::size_t> next_char(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    if (b < 0x80) return {b, 1};
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (n == 4 ? 0x07 : n == 3 ? 0x0F : 0x1F);
    for (std::size_t i = 1; i < n && at + i < s.size(); ++i)
        c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return {c, n};
}

// Walks the lines of a text without holding them: a line ends at a line
// feed, a carriage return just before it dropped; the last needs none.
struct FileLines {
    std::string_view text;
    std::size_t at = 0;

    bool next(std::string_view& line) {
        if (at >= text.size()) return false;
        auto end = text.find('\n', at);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        line = text.substr(at, end - at);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = end + 1;
        return true;
    }
};

// One record per line that is not blank, for ndjson, lines and fixed.
std::uint64_t count_filled_lines(std::string_view text) {
    std::uint64_t count = 0;
    FileLines lines{text};
    for (std::string_view line; lines.next(line);)
        if (!core::is_blank(line)) ++count;
    return count;
}

// The checks and messages of `parse_json_text`, without building the value.
Result<void> check_json_text(std::string_view text) {
    core::JsonTextSource source(text);
    if (auto skipped = source.skip(); !skipped) return skipped;
    return source.finish();
}

json to_record(json value) {
    if (value.is_object()) return value;
    return json::object({{"value", std::move(value)}});
}

// What `value_to_records` would give, counted.
std::uint64_t count_value_records(const json& value) {
    if (value.is_null()) return 0;
    return value.is_array() ? value.size() : 1;
}

DecodedFile only_counted(std::uint64_t count) {
    return DecodedFile{count, {}};
}

DecodedFile all_records(std::vector<json> records) {
    const std::uint64_t count = records.size();
    return DecodedFile{count, std::move(records)};
}

// The tokenizer's rules over `text`; the result is the number of rows kept.
// Each goes to `keep`, or with none the rows are only counted and no cell
// outlives its end; `widest`, when given, gets the most cells of a row.
Result<std::size_t> scan_csv(std::string_view text, char32_t delimiter, bool trim, std::vector<CsvRow>* keep,
                             std::size_t* widest = nullptr) {
    std::size_t kept = 0;
    CsvRow row;
    // Tracked apart from `row.cells`, which stay empty while counting: a row
    // of one empty cell is dropped.
    std::size_t cells = 0;
    bool first_empty = false;
    std::string cell;
    bool quoted = false;
    bool inside = false;
    // The unquoted cell so far is only white space, so a quote still opens
    // it: kept as it grows rather than trimming the cell at every quote,
    // which costs the square of a long blank run followed by many quotes.
    bool blank = true;
    std::size_t line = 1;
    auto end_cell = [&] {
        blank = true;
        if (cells++ == 0) first_empty = (trim && !quoted) ? core::trim_unicode(cell).empty() : cell.empty();
        if (keep != nullptr) {
            push_csv_field(trim, cell, quoted, row.cells);
            return;
        }
        cell.clear();
        quoted = false;
    };
    auto end_row = [&] {
        if (widest != nullptr) *widest = std::max(*widest, cells);
        if (cells != 1 || !first_empty) {
            ++kept;
            if (keep != nullptr) keep->push_back(std::move(row));
        }
        row = CsvRow{};
        row.line = line;
        cells = 0;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const auto [c, n] = next_char(text, at);
        if (inside) {
            if (c == '"') {
                if (at + 1 < text.size() && text[at + 1] == '"') {
                    cell += '"';
                    at += 2;
                    continue;
                }
                // Closed: what follows is read by the outside rules.
                inside = false;
                at += 1;
                continue;
            }
            if (c == '\n') ++line;
            cell.append(text.substr(at, n));
            at += n;
            continue;
        }
        if (c == '"' && !quoted && blank) {
            cell.clear();
            quoted = true;
            inside = true;
        } else if (c == delimiter) {
            end_cell();
        } else if (c == '\n') {
            end_cell();
            ++line;
            end_row();
        } else if (c != '\r') {
            const std::string_view character = text.substr(at, n);
            cell.append(character);
            blank = blank && core::trim_unicode(character).empty();
        }
        at += n;
    }
    if (inside) return fail(fmt::format("csv: a quoted cell that starts on line {} is never closed", row.line));
    if (!cell.empty() || cells > 0 || quoted) {
        end_cell();
        end_row();
    }
    return kept;
}

Result<DecodedFile> decode_csv(std::string_view text, const sftp::CsvOpts& opts, std::uint64_t max_records) {
    auto delimiter = sftp::parse_csv_delimiter(opts.delimiter);
    if (!delimiter) return fail(std::move(delimiter.error()));
    const bool trim = opts.trim.value_or(true);
    const bool header = opts.header.value_or(true);
    // Counted before anything is kept; an unclosed quote fails here already.
    std::size_t widest = 0;
    auto total = scan_csv(text, *delimiter, trim, nullptr, &widest);
    if (!total) return fail(std::move(total.error()));
    if (auto fits = check_csv_row_width(widest, text.size()); !fits) return fail(std::move(fits.error()));
    std::uint64_t count = *total - std::min<std::uint64_t>(opts.skip_rows.value_or(0), *total);
    if (header && count > 0) --count;
    if (count > max_records) return only_counted(count);
    auto rows = tokenize_csv(text, *delimiter, trim);
    if (!rows) return fail(std::move(rows.error()));
    const std::size_t skip =
        static_cast<std::size_t>(std::min<std::uint64_t>(opts.skip_rows.value_or(0), rows->size()));
    auto row = rows->begin() + static_cast<std::ptrdiff_t>(skip);
    if (row == rows->end()) return DecodedFile{};
    std::vector<std::string> names;
    if (header) {
        names = opts.columns ? *opts.columns : row->cells;
        ++row;
    } else if (opts.columns) {
        names = *opts.columns;
    }
    names = normalize_csv_header(names);
    if (auto fits = check_csv_records_size(names, std::span<const CsvRow>(row, rows->end()), text.size()); !fits)
        return fail(std::move(fits.error()));
    const bool typed = opts.typed.value_or(false);
    std::vector<json> out;
    out.reserve(static_cast<std::size_t>(rows->end() - row));
    // Each row's cells go into its record and are let go: the file's cells
    // are not held twice, once as read and once in the records.
    for (; row != rows->end(); ++row) {
        json record = json::object();
        const std::size_t width = std::max(names.size(), row->cells.size());
        for (std::size_t p = 0; p < width; ++p) {
            const std::string key = p < names.size() ? names[p] : fmt::format("col{}", p + 1);
            if (p >= row->cells.size())
                record[key] = nullptr;
            else
                record[key] = typed ? typed_cell(row->cells[p]) : json(std::move(row->cells[p]));
        }
        std::vector<std::string>().swap(row->cells);
        out.push_back(std::move(record));
    }
    return all_records(std::move(out));
}

// The records of the value the path finds, counted before they are made.
DecodedFile records_within(const json& found, std::uint64_t max_records) {
    const std::uint64_t count = count_value_records(found);
    if (count > max_records) return only_counted(count);
    return all_records(value_to_records(found));
}

Result<DecodedFile> decode_json(std::string_view text, const sources::poll::JsonPathOpt& opt,
                                std::uint64_t max_records) {
    auto doc = core::parse_json_text(text);
    if (!doc) return fail(fmt::format("invalid JSON: {}", doc.error().message));
    if (!opt.path || core::is_blank(*opt.path)) return records_within(*doc, max_records);
    const json* found = values::value_at_path(*doc, *opt.path);
    if (found == nullptr) return fail(fmt::format("json.path '{}' is not in the document", *opt.path));
    return records_within(*found, max_records);
}

Result<DecodedFile> decode_ndjson(std::string_view text, std::uint64_t max_records) {
    const std::uint64_t count = count_filled_lines(text);
    // Over the limit every line is still checked, so that a broken one is
    // what the file fails with, but none is kept.
    const bool keep = count <= max_records;
    std::vector<json> out;
    std::size_t number = 0;
    FileLines lines{text};
    for (std::string_view line; lines.next(line);) {
        ++number;
        if (core::is_blank(line)) continue;
        if (!keep) {
            if (auto checked = check_json_text(line); !checked)
                return fail(fmt::format("line {}: invalid JSON: {}", number, checked.error().message));
            continue;
        }
        auto value = core::parse_json_text(line);
        if (!value) return fail(fmt::format("line {}: invalid JSON: {}", number, value.error().message));
        auto records = value_to_records(*value);
        // One line is one record: a line of nothing gives a null record.
        out.push_back(records.empty() ? json(nullptr) : std::move(records.front()));
    }
    return DecodedFile{count, std::move(out)};
}

Result<DecodedFile> decode_xml(std::string_view text, const sources::poll::XmlOpts& opts, std::uint64_t max_records) {
    xml::XmlToJsonOptions options;
    options.strip_prefixes = opts.strip_prefixes.value_or(true);
    options.typed = opts.typed.value_or(false);
    auto doc = xml::xml_to_value(text, options);
    if (!doc) return fail(std::move(doc.error()));
    if (!opts.record_path || core::is_blank(*opts.record_path)) {
        if (max_records < 1) return only_counted(1);
        return all_records(std::vector<json>{std::move(*doc)});
    }
    const json* found = values::value_at_path(*doc, *opts.record_path);
    if (found == nullptr)
        return fail(fmt::format("xml.record_path '{}' is not in the document (start with the root element name)",
                                *opts.record_path));
    return records_within(*found, max_records);
}

DecodedFile decode_lines(std::string_view text, std::uint64_t max_records) {
    const std::uint64_t count = count_filled_lines(text);
    if (count > max_records) return only_counted(count);
    std::vector<json> out;
    FileLines lines{text};
    for (std::string_view line; lines.next(line);)
        if (!core::is_blank(line)) out.push_back(json::object({{"line", std::string(line)}}));
    return all_records(std::move(out));
}

DecodedFile decode_fixed(std::string_view text, const std::vector<sources::poll::FixedColumn>& columns,
                         std::uint64_t max_records) {
    const std::uint64_t count = count_filled_lines(text);
    if (count > max_records) return only_counted(count);
    std::vector<json> out;
    FileLines lines{text};
    for (std::string_view line; lines.next(line);) {
        if (core::is_blank(line)) continue;
        // Byte offsets of each character, to cut by character position.
        std::vector<std::size_t> starts;
        for (std::size_t at = 0; at < line.size(); at += next_char(line, at).second) starts.push_back(at);
        json record = json::object();
        for (const auto& column : columns) {
            if (column.start > starts.size()) {
                record[column.name] = nullptr;
                continue;
            }
            const std::size_t first = static_cast<std::size_t>(column.start - 1);
            const std::size_t last =
                static_cast<std::size_t>(std::min<std::uint64_t>(first + column.length, starts.size()));
            const std::size_t from = starts[first];
            const std::size_t to = last < starts.size() ? starts[last] : line.size();
            record[column.name] = std::string(core::trim_unicode(line.substr(from, to - from)));
        }
        out.push_back(std::move(record));
    }
    return all_records(std::move(out));
}

}  // namespace

namespace {

// Each record holds every header name (a missing cell as null), so a file's
// records can outgrow it by its width times its rows: a few kilobytes of
// commas made gigabytes, and even a cell the row has costs a member of some
// hundred bytes for one byte of the file. The records are reckoned (a
// member's own cost, its name and its text) and the file fails past a
// budget above what real files take: a file of one-digit cells reckons
// (64 + name + 1) / 2 times its size, 40 times with names of 16 characters
// and just under 64 with names of 62.
constexpr std::uint64_t kCsvMemberCost = 64;
constexpr std::uint64_t kMinCsvRecordBudget = 256ull << 20;
constexpr std::uint64_t kCsvRecordBudgetPerByte = 64;

std::uint64_t csv_records_cost(const std::vector<std::string>& names, std::span<const CsvRow> rows) {
    std::uint64_t names_bytes = 0;
    for (const auto& name : names) names_bytes += name.size();
    std::uint64_t cost = 0;
    for (const auto& row : rows) {
        const std::size_t width = std::max(names.size(), row.cells.size());
        cost += names_bytes + width * kCsvMemberCost;
        // Names of the cells past the header ("col12").
        if (row.cells.size() > names.size()) cost += (row.cells.size() - names.size()) * 8;
        for (const auto& cell : row.cells) cost += cell.size();
    }
    return cost;
}

// What reading one column costs before any record is built: its cells as
// read, the header's copy, its normalized name and the set that keeps the
// names apart.
constexpr std::uint64_t kCsvColumnReadCost = 160;

std::uint64_t csv_record_budget(std::size_t file_bytes) {
    return std::max(kMinCsvRecordBudget, kCsvRecordBudgetPerByte * file_bytes);
}

}  // namespace

Result<void> check_csv_row_width(std::size_t cells, std::size_t file_bytes) {
    const std::uint64_t budget = csv_record_budget(file_bytes);
    if (const std::uint64_t cost = cells * kCsvColumnReadCost; cost > budget)
        return fail(
            fmt::format("csv: the records would take about {} MiB, more than the {} MiB a file of {} bytes may "
                        "take (a row of {} cells)",
                        cost >> 20, budget >> 20, file_bytes, cells));
    return {};
}

Result<void> check_csv_records_size(const std::vector<std::string>& names, std::span<const CsvRow> rows,
                                    std::size_t file_bytes) {
    const std::uint64_t budget = csv_record_budget(file_bytes);
    if (const auto cost = csv_records_cost(names, rows); cost > budget)
        return fail(
            fmt::format("csv: the records would take about {} MiB, more than the {} MiB a file of {} bytes may "
                        "take (a header of {} columns)",
                        cost >> 20, budget >> 20, file_bytes, names.size()));
    return {};
}

void push_csv_field(bool trim, std::string& field, bool& quoted, std::vector<std::string>& row) {
    std::string text = std::move(field);
    field.clear();
    if (trim && !quoted) text = std::string(core::trim_unicode(text));
    quoted = false;
    row.push_back(std::move(text));
}

Result<std::vector<CsvRow>> tokenize_csv(std::string_view text, char32_t delimiter, bool trim) {
    std::vector<CsvRow> rows;
    if (auto scanned = scan_csv(text, delimiter, trim, &rows); !scanned) return fail(std::move(scanned.error()));
    return rows;
}

std::vector<std::string> normalize_csv_header(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    std::map<std::string, std::size_t, std::less<>> seen;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string name(core::trim_unicode(names[i]));
        if (name.empty()) name = fmt::format("col{}", i + 1);
        const std::size_t occurrence = ++seen[name];
        if (occurrence > 1) name = fmt::format("{}_{}", name, occurrence);
        out.push_back(std::move(name));
    }
    return out;
}

json typed_cell(std::string_view cell) {
    const std::string_view t = core::trim_unicode(cell);
    if (t.empty()) return std::string(cell);
    if (t == "true") return true;
    if (t == "false") return false;
    if (t.size() > 18) return std::string(cell);
    if (t.size() >= 2 && t[0] == '0' && !t.starts_with("0.")) return std::string(cell);
    if (!std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }))
        return std::string(cell);
    auto number = core::parse_json_text(t);
    if (number && number->is_number()) return std::move(*number);
    return std::string(cell);
}

std::vector<json> value_to_records(const json& value) {
    std::vector<json> out;
    if (value.is_null()) return out;
    if (value.is_array()) {
        for (const auto& element : value) out.push_back(to_record(element));
        return out;
    }
    out.push_back(to_record(value));
    return out;
}

Result<DecodedFile> decode_file(std::string_view bytes, const SftpFormat& format, std::uint64_t max_records) {
    if (format.format == SftpFileFormat::raw) {
        if (max_records < 1) return only_counted(1);
        json record = core::is_valid_utf8(bytes) ? json::object({{"content", std::string(bytes)}})
                                                 : json::object({{"content_base64", core::base64_encode(bytes)}});
        return all_records(std::vector<json>{std::move(record)});
    }
    if (!core::is_valid_utf8(bytes)) return fail("the file is not valid UTF-8 text");
    std::string_view text = bytes;
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    switch (format.format) {
        case SftpFileFormat::csv: return decode_csv(text, format.csv, max_records);
        case SftpFileFormat::json: return decode_json(text, format.json, max_records);
        case SftpFileFormat::ndjson: return decode_ndjson(text, max_records);
        case SftpFileFormat::xml: return decode_xml(text, format.xml, max_records);
        case SftpFileFormat::lines: return decode_lines(text, max_records);
        case SftpFileFormat::fixed: return decode_fixed(text, format.fixed, max_records);
        case SftpFileFormat::raw: break;
    }
    return DecodedFile{};
}

Result<std::vector<json>> decode_file(std::string_view bytes, const SftpFormat& format) {
    auto decoded = decode_file(bytes, format, std::numeric_limits<std::uint64_t>::max());
    if (!decoded) return fail(std::move(decoded.error()));
    return std::move(decoded->records);
}

}  // namespace kelm::pipeline::sftp_source
