// The deploy-time reading and checks of an SFTP source's settings: the file
// format with its options, what happens to a settled file, and the whole
// settings object.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "sources/sftp/sftp_source_settings.hpp"

namespace kelm::sources::poll {

using sftp::CsvOpts;
using sftp::FixedColumn;
using sftp::JsonPathOpt;
using sftp::SftpSource;
using sftp::XmlOpts;

enum class SftpFileFormat : std::uint8_t { csv, json, ndjson, xml, lines, fixed, raw };

// How the files are read: the format and its options (only those of the
// format are filled; absent options are empty).
struct SftpFormat {
    SftpFileFormat format = SftpFileFormat::raw;
    CsvOpts csv;
    JsonPathOpt json;
    XmlOpts xml;
    std::vector<FixedColumn> fixed;
    bool operator==(const SftpFormat&) const = default;

    // `format`, trimmed, ASCII letters in any case; fails with "format must
    // be csv, json, ndjson, xml, lines, fixed or raw, got '<format>'".
    static Result<SftpFormat> parse(const SftpSource& settings);
};

// What happens to a file once the flow has settled its records.
struct SftpAfter {
    enum class Action : std::uint8_t { archive, remove, keep };
    Action action = Action::keep;
    bool operator==(const SftpAfter&) const = default;

    // `after`, trimmed, exact case; absent or blank: archive when
    // `archive_dir` is filled, else keep. Fails with "`after` must be
    // archive, delete or keep, got '<trimmed>'".
    static Result<SftpAfter> parse(const SftpSource& settings);
};

// The connection, the folders, the format and its options, the file
// pattern, the after action and the limits, in this order; every message
// begins with `label`.
Result<void> check_sftp_settings(const SftpSource& settings, std::string_view label);

}  // namespace kelm::sources::poll
