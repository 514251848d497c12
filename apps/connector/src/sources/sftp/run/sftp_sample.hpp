// The record a flow test runs through an `sftp:{id}` source that brings no
// input of its own: a row of the source's configured columns with the
// metadata of a file "sample.csv". No server is contacted.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "sources/poll/poll_source.hpp"

namespace kelm::pipeline::sftp_source {

// An empty text per `csv.columns` name and per `fixed` column name, then
// `_sftp`. Nothing for a source of another kind.
std::optional<nlohmann::json> sample_sftp_record(const sources::poll::PollSourceSpec& source);

}  // namespace kelm::pipeline::sftp_source
