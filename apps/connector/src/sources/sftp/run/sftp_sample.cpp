/*
 * Builds the record from settings alone, keyed by column name, so repeated names collapse into one
 * entry.
 */
#include "sources/sftp/run/sftp_sample.hpp"

#include <variant>

#include "sources/sftp/run/sftp_poll.hpp"

namespace kelm::pipeline::sftp_source {

std::optional<nlohmann::json> sample_sftp_record(const sources::poll::PollSourceSpec& source) {
    const auto* sftp = std::get_if<sources::sftp::SftpSource>(&source.settings);
    if (sftp == nullptr) return std::nullopt;
    nlohmann::json record = nlohmann::json::object();
    // `format` is not consulted: csv and fixed columns both go in.
    if (sftp->csv && sftp->csv->columns)
        for (const auto& name : *sftp->csv->columns) record[name] = "";
    for (const auto& column : sftp->fixed) record[column.name] = "";
    // Set last, so it replaces any column named `_sftp`.
    record["_sftp"] = sftp_file_meta(source.source_id, "sample.csv", "/sample.csv", 0, 0, 1, 1);
    return record;
}

}  // namespace kelm::pipeline::sftp_source
