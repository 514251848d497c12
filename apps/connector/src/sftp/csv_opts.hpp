// How a file of records is laid out as comma-separated text: the `csv`
// options of the sftp write node (which writes files) and of the SFTP folder
// source (which reads them). Each side uses the fields of its direction;
// absent fields take that side's defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record.hpp"

namespace kelm::sftp {

struct CsvOpts {
    std::optional<std::string> delimiter;  // none or empty: ','
    std::optional<bool> header;            // none: true
    std::optional<std::vector<std::string>> columns;
    std::optional<std::uint64_t> skip_rows;  // reading only; none: 0
    std::optional<bool> trim;                // reading only; none: true
    std::optional<bool> typed;               // reading only; none: false
    std::optional<bool> crlf;                // writing only; none: false
    bool operator==(const CsvOpts&) const = default;
};

// The separator of a `delimiter` setting: none or empty gives ','; a tab, the
// two characters "\t" or the word "tab" give a tab; any other single
// character (one to four UTF-8 bytes) gives itself, except line feed,
// carriage return and '"'. Otherwise fails with "csv.delimiter must be one
// character (or tab), got '<delimiter>'".
Result<char32_t> parse_csv_delimiter(const std::optional<std::string>& delimiter);

// The delimiter must parse, and `columns`, when given, must list at least one
// name, none blank: "csv.columns must list non-empty names".
Result<void> check_csv_opts(const CsvOpts& opts);

}  // namespace kelm::sftp

namespace kelm::core {

template <>
struct RecordInfo<sftp::CsvOpts> {
    using R = sftp::CsvOpts;
    static constexpr std::string_view name = "CsvOpts";
    static inline const auto fields = FieldList{
        field("delimiter", &R::delimiter), field("header", &R::header), field("columns", &R::columns),
        field("skip_rows", &R::skip_rows), field("trim", &R::trim),     field("typed", &R::typed),
        field("crlf", &R::crlf),
    };
};

extern template Result<sftp::CsvOpts> read_value<sftp::CsvOpts>(ValueSource&, NullPolicy);
extern template void write_value<sftp::CsvOpts>(JsonWriter&, const sftp::CsvOpts&);

}  // namespace kelm::core
