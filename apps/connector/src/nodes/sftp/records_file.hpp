// The bytes of the file the sftp node uploads for one record: the record
// itself or an array found inside it, as JSON, newline-delimited JSON, CSV
// or one text value. Pure computation. No spreadsheet-formula guard: the
// files go to partner systems, which must get `-12.50` as written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "nodes/sftp/sftp_node_spec.hpp"

namespace kelm::pipeline::nodes::sftp {

struct RecordsFile {
    std::string content;
    std::uint64_t rows = 0;  // always 1 for the text format
};

// The most a CSV file's empty cells may take. Without `columns`, every
// name any row has is a column of every row, so a batch of rows that each
// name one field of its own would write rows × rows delimiters: a record of
// a few hundred kilobytes would fill gigabytes.
inline constexpr std::uint64_t kMaxCsvBytes = 256ull << 20;

// Errors: "`records` path '{}' is not in the record", "`content` path '{}'
// is not in the record", "nothing to write as CSV: the records have no
// fields (set csv.columns)", "the CSV file would be larger than 256 MiB
// ({} rows of {} columns): set csv.columns" and the delimiter's refusal.
Result<RecordsFile> write_records_file(const SftpNodeSpec& spec, RecordsFormat format, const nlohmann::json& record);

// Quoted (inner quotes doubled) when it holds the delimiter, a line break
// or '"', or begins or ends with a space.
std::string quote_csv_cell(std::string_view cell, char32_t delimiter);

// A string as it stands, any other value but null as compact JSON; nothing
// for null or a missing path.
std::optional<std::string> text_at_path(const nlohmann::json& value, std::string_view path);

}  // namespace kelm::pipeline::nodes::sftp
