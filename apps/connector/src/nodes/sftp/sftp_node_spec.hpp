// Settings of an sftp node: where to upload one file per record (`dir` and
// `filename` templates kept as written), how to lay it out (`format`,
// `records`, `content`, `csv`) and what to do when the file exists; the
// connection itself is an `SftpConn`. Checked before a flow deploys
// (sftp_node_check.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record.hpp"
#include "sftp/csv_opts.hpp"
#include "sftp/sftp_conn.hpp"

namespace kelm::pipeline::nodes::sftp {

using kelm::sftp::CsvOpts;
using kelm::sftp::SftpConn;

enum class RecordsFormat : std::uint8_t { json, ndjson, csv, text };

struct SftpNodeSpec {
    std::string id;
    SftpConn sftp;
    std::string dir;                     // template; "/" for the root
    std::string filename;                // template
    std::optional<std::string> format;   // none or blank: json
    std::optional<std::string> records;  // path of the array written as a batch
    std::optional<std::string> content;  // path of the value the text format writes
    std::optional<CsvOpts> csv;
    std::optional<std::string> on_exists;  // "fail" (none or blank) or "overwrite"
    bool operator==(const SftpNodeSpec&) const = default;

    // Replace an existing file: `on_exists`, trimmed, is "overwrite".
    bool overwrites() const;
};

}  // namespace kelm::pipeline::nodes::sftp

namespace kelm::core {

template <>
struct RecordInfo<pipeline::nodes::sftp::SftpNodeSpec> {
    using R = pipeline::nodes::sftp::SftpNodeSpec;
    static constexpr std::string_view name = "SftpNodeSpec";
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),    field("sftp", &R::sftp).required(),
        field("dir", &R::dir).required(),  field("filename", &R::filename).required(),
        field("format", &R::format),       field("records", &R::records),
        field("content", &R::content),     field("csv", &R::csv),
        field("on_exists", &R::on_exists),
    };
};

extern template Result<pipeline::nodes::sftp::SftpNodeSpec> read_value<pipeline::nodes::sftp::SftpNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::sftp::SftpNodeSpec>(JsonWriter&,
                                                                      const pipeline::nodes::sftp::SftpNodeSpec&);

}  // namespace kelm::core
