// Turning the bytes of one remote file into records, by the SFTP source's
// format: csv (with its own tokenizer), json, ndjson, xml, lines, fixed-width
// columns, or the whole file as one record. Pure computation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "sources/poll/sftp_source_checks.hpp"

namespace kelm::pipeline::sftp_source {

// How many records a file gives, and the records themselves unless there are
// more than the limit: then they are only counted, so that a file of small
// lines cannot build millions of values just to be refused.
struct DecodedFile {
    std::uint64_t count = 0;
    std::vector<nlohmann::json> records;
};

// One record per file or per unit the format defines; the first error ends
// the decoding with no records, also when the file is over the limit.
Result<DecodedFile> decode_file(std::string_view bytes, const sources::poll::SftpFormat& format,
                                std::uint64_t max_records);

// Every record, without a limit.
Result<std::vector<nlohmann::json>> decode_file(std::string_view bytes, const sources::poll::SftpFormat& format);

// Null gives none; an array one per element; anything else one. An object
// is a record as it is; any other value V becomes {"value": V}.
std::vector<nlohmann::json> value_to_records(const nlohmann::json& value);

// A cell that looks like a boolean or a plain decimal number becomes one;
// anything else (007, 1e5, +5, 19 digits, "1.") stays the cell's text.
nlohmann::json typed_cell(std::string_view cell);

// Trimmed names, an empty one "col{i}" (1-based), a repeated one suffixed
// "_{n}" with its occurrence.
std::vector<std::string> normalize_csv_header(const std::vector<std::string>& names);

// Ends one CSV cell: `field` (left empty) is trimmed when `trim` is on and it
// was not quoted, `quoted` is reset, and the text joins `row`.
void push_csv_field(bool trim, std::string& field, bool& quoted, std::vector<std::string>& row);

// The CSV rows of `text` with the line each starts on.
struct CsvRow {
    std::vector<std::string> cells;
    std::size_t line = 1;
};
Result<std::vector<CsvRow>> tokenize_csv(std::string_view text, char32_t delimiter, bool trim);

// Fails, saying what they would take, when the records `rows` make under
// `names` (every name in every record) would outgrow a file of `file_bytes`
// past what real files take.
Result<void> check_csv_records_size(const std::vector<std::string>& names, std::span<const CsvRow> rows,
                                    std::size_t file_bytes);
// The same for a row of `cells`, before any cell is kept: reading a row, and
// above all a header, costs for every cell whether or not a record follows.
Result<void> check_csv_row_width(std::size_t cells, std::size_t file_bytes);

}  // namespace kelm::pipeline::sftp_source
