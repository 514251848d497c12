/*
 * Turns a record into file content in two steps: choose the rows, then write them in the requested
 * format. JSON and newline-delimited JSON serialise the rows directly. CSV first settles its
 * columns and bounds its size, then builds header and rows through one line writer that quotes
 * each cell. Text leaves the rows aside and reads a single value from the record. Failures are
 * returned as messages, and no state is kept between calls.
 */
#include "nodes/sftp/records_file.hpp"

#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "flow/values/record_path.hpp"
#include "flow/values/text_form.hpp"

namespace kelm::pipeline::nodes::sftp {
namespace {

using nlohmann::json;

// Picks one to four bytes by the size of the code point. For example U+00A7 is below 0x800, so it
// becomes 0xC2 (0xC0 | 2) and 0xA7 (0x80 | 0x27).
std::string utf8_of(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Null becomes an empty cell. Arrays and objects become JSON text, whose quotes and commas are
// left for the cell quoting to handle.
std::string cell_text(const json& value) {
    if (value.is_null()) return {};
    if (value.is_array() || value.is_object()) return core::to_json_text(value);
    return values::scalar_to_text(value).value_or("");
}

Result<RecordsFile> write_csv(const SftpNodeSpec& spec, const std::vector<json>& rows) {
    const CsvOpts opts = spec.csv.value_or(CsvOpts{});
    auto delimiter = kelm::sftp::parse_csv_delimiter(opts.delimiter);
    if (!delimiter) return fail(std::move(delimiter.error()));
    // Kept as a string because a delimiter outside ASCII takes several bytes.
    const std::string sep = utf8_of(*delimiter);
    const std::string eol = opts.crlf.value_or(false) ? "\r\n" : "\n";
    std::vector<std::string> columns;
    if (opts.columns) {
        columns = *opts.columns;
    } else {
        // In first-seen order; the set only spares a search of the list.
        std::unordered_set<std::string_view> seen;
        // The views in `seen` point at names owned by `rows`, which stays unchanged here. Within a
        // row names come in the JSON object's sorted order, so `{"b","a"}` followed by `{"c"}`
        // gives a, b, c. Rows that are not objects add no names.
        for (const json& row : rows) {
            if (!row.is_object()) continue;
            for (const auto& [name, value] : row.get_ref<const json::object_t&>())
                if (seen.insert(name).second) columns.push_back(name);
        }
    }
    // Also catches an empty `csv.columns`, and keeps `columns.size() - 1` below from wrapping
    // around.
    if (columns.empty()) return fail("nothing to write as CSV: the records have no fields (set csv.columns)");
    const bool header = opts.header.value_or(true);
    // Zero for an empty batch without a header, hence the test before dividing. The limit is
    // divided by the lines instead of multiplying the row width by them, so that product cannot
    // overflow. With 20000 rows, a header and 20000 columns, a line needs 19999 one-byte
    // delimiters while 268435456 / 20001 allows 13421: refused.
    const std::uint64_t lines = rows.size() + (header ? 1 : 0);
    // What the delimiters alone take, before any cell is written.
    if (lines > 0 && (columns.size() - 1) * sep.size() > kMaxCsvBytes / lines) {
        return fail(fmt::format("the CSV file would be larger than {} MiB ({} rows of {} columns): set csv.columns",
                                kMaxCsvBytes >> 20, rows.size(), columns.size()));
    }
    RecordsFile out;
    // Header and rows share this, so column names are quoted by the same rules as values.
    auto line = [&](auto cell_of) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) out.content += sep;
            out.content += quote_csv_cell(cell_of(columns[i]), *delimiter);
        }
        out.content += eol;
    };
    if (header) line([](const std::string& name) { return name; });
    for (const json& row : rows) {
        line([&](const std::string& name) -> std::string {
            // A row that is not an object still takes a line, made of empty cells, so lines and
            // row count stay in step.
            if (!row.is_object()) return {};
            auto member = row.find(name);
            return member == row.end() ? std::string() : cell_text(*member);
        });
    }
    out.rows = rows.size();
    return out;
}

}  // namespace

std::string quote_csv_cell(std::string_view cell, char32_t delimiter) {
    // Searched for as a whole, so a single byte of a longer delimiter does not trigger quoting.
    const std::string sep = utf8_of(delimiter);
    const bool special =
        cell.find(sep) != std::string_view::npos || cell.find_first_of("\n\r\"") != std::string_view::npos;
    // The empty test comes first because `front` and `back` need at least one character.
    const bool spaced = !cell.empty() && (cell.front() == ' ' || cell.back() == ' ');
    if (!special && !spaced) return std::string(cell);
    std::string out = "\"";
    for (const char c : cell) {
        // `say "hi"` becomes `"say ""hi"""`.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::optional<std::string> text_at_path(const json& value, std::string_view path) {
    const json* found = values::value_at_path(value, path);
    if (found == nullptr || found->is_null()) return std::nullopt;
    if (found->is_string()) return found->get<std::string>();
    if (found->is_array() || found->is_object()) return core::to_json_text(*found);
    return values::scalar_to_text(*found);
}

// The `records` path is resolved before the format is looked at, so a path that is not found fails
// the text format too. Null gives no rows, and a single value that is not an array gives one.
Result<RecordsFile> write_records_file(const SftpNodeSpec& spec, RecordsFormat format, const json& record) {
    std::vector<json> rows;
    if (spec.records) {
        const json* found = values::value_at_path(record, *spec.records);
        if (found == nullptr) return fail(fmt::format("`records` path '{}' is not in the record", *spec.records));
        if (found->is_array())
            rows.assign(found->begin(), found->end());
        else if (!found->is_null())
            rows.push_back(*found);
    } else {
        // Underscore names are dropped here alone; rows taken through `records` keep theirs.
        rows.push_back(record.is_object() ? values::without_underscore_keys(record) : record);
    }
    switch (format) {
        case RecordsFormat::json: {
            // Without `records` there is exactly one row, so `front` is valid and the value is
            // written bare. With it the result is an array even for one row or none.
            if (!spec.records) return RecordsFile{core::to_json_text(rows.front()), 1};
            return RecordsFile{core::to_json_text(json(rows)), rows.size()};
        }
        case RecordsFormat::ndjson: {
            RecordsFile out;
            for (const json& row : rows) {
                // Empty content marks the first row, which works because no JSON text is empty.
                // The last newline is added after the loop, so an empty batch is a lone newline.
                if (!out.content.empty()) out.content += '\n';
                out.content += core::to_json_text(row);
            }
            out.content += '\n';
            out.rows = rows.size();
            return out;
        }
        case RecordsFormat::csv: return write_csv(spec, rows);
        case RecordsFormat::text: {
            const std::string path = spec.content.value_or("");
            // Reads the original record, so names starting with an underscore can be reached.
            auto text = text_at_path(record, path);
            if (!text) return fail(fmt::format("`content` path '{}' is not in the record", path));
            return RecordsFile{std::move(*text), 1};
        }
    }
    return fail("unknown records format");
}

}  // namespace kelm::pipeline::nodes::sftp
