// Settings of an `sftp:{id}` source: its `sftp` object holds the connection
// keys (`SftpConn`) at the top level beside the source's own keys (the
// folder, the file pattern, the format and its options, what happens to a
// settled file, the limits). The schedule keys of that object are read by
// the pollers, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "sftp/csv_opts.hpp"
#include "sftp/sftp_conn.hpp"

namespace kelm::sources::sftp {

using kelm::sftp::CsvOpts;
using kelm::sftp::SftpConn;

// Option of the json format.
struct JsonPathOpt {
    std::optional<std::string> path;  // dotted path to the records
    bool operator==(const JsonPathOpt&) const = default;
};

// Options of the xml format.
struct XmlOpts {
    std::optional<std::string> record_path;
    std::optional<bool> typed;           // none: false
    std::optional<bool> strip_prefixes;  // none: true
    bool operator==(const XmlOpts&) const = default;
};

// One column of the fixed format; every key is required, and the deploy
// check refuses a blank name, a `start` or a `length` of 0.
struct FixedColumn {
    std::string name;
    std::uint64_t start = 0;   // 1-based character position
    std::uint64_t length = 0;  // characters
    bool operator==(const FixedColumn&) const = default;
};

struct SftpSource {
    // The `{id}` of `match: sftp:{id}`, set by whoever reads the node; not a
    // key of the `sftp` object.
    std::string id;
    std::string dir;                     // may hold references
    std::optional<std::string> pattern;  // none: "*"
    std::string format;                  // csv, json, ndjson, xml, lines, fixed or raw
    std::optional<CsvOpts> csv;
    std::optional<JsonPathOpt> json;
    std::optional<XmlOpts> xml;
    std::vector<FixedColumn> fixed;
    std::optional<std::string> after;  // archive, delete or keep
    std::optional<std::string> archive_dir;
    std::optional<std::string> error_dir;
    std::optional<std::uint64_t> min_age_secs;    // none: 5
    std::optional<std::uint64_t> max_files;       // none: 50
    std::optional<std::uint64_t> max_file_bytes;  // none: 20 MiB
    std::optional<std::uint64_t> max_records;     // none: 100000
    SftpConn conn;                                // the connection keys of the same object
    bool operator==(const SftpSource&) const = default;
};

}  // namespace kelm::sources::sftp

namespace kelm::core {

template <>
struct RecordInfo<sources::sftp::JsonPathOpt> {
    static constexpr std::string_view name = "JsonPathOpt";
    static inline const auto fields = FieldList{field("path", &sources::sftp::JsonPathOpt::path)};
};

template <>
struct RecordInfo<sources::sftp::XmlOpts> {
    using R = sources::sftp::XmlOpts;
    static constexpr std::string_view name = "XmlOpts";
    static inline const auto fields = FieldList{field("record_path", &R::record_path), field("typed", &R::typed),
                                                 field("strip_prefixes", &R::strip_prefixes)};
};

template <>
struct RecordInfo<sources::sftp::FixedColumn> {
    using R = sources::sftp::FixedColumn;
    static constexpr std::string_view name = "FixedColumn";
    static inline const auto fields =
        FieldList{field("name", &R::name).required(), field("start", &R::start).required(),
                   field("length", &R::length).required()};
};

// The keys that are not the source's own are handed to the connection's
// reader, which takes its eleven names and skips the rest.
template <>
struct RecordInfo<sources::sftp::SftpSource> {
    using R = sources::sftp::SftpSource;
    static constexpr std::string_view name = "SftpSource";
    static constexpr auto hand_on = &R::conn;
    static inline const auto fields = FieldList{
        field("dir", &R::dir).required(),
        field("pattern", &R::pattern),
        field("format", &R::format).required(),
        field("csv", &R::csv),
        field("json", &R::json),
        field("xml", &R::xml),
        field("fixed", &R::fixed).skip_empty(),
        field("after", &R::after),
        field("archive_dir", &R::archive_dir),
        field("error_dir", &R::error_dir),
        field("min_age_secs", &R::min_age_secs),
        field("max_files", &R::max_files),
        field("max_file_bytes", &R::max_file_bytes),
        field("max_records", &R::max_records),
    };
};

extern template Result<sources::sftp::SftpSource> read_value<sources::sftp::SftpSource>(ValueSource&, NullPolicy);
extern template void write_value<sources::sftp::SftpSource>(JsonWriter&, const sources::sftp::SftpSource&);

}  // namespace kelm::core
