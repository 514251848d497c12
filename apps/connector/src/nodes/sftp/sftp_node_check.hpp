// The sftp node's settings check, run when a flow is validated and again
// when its node is built, and the file format the node builder reads.
#pragma once

#include "core/error.hpp"
#include "nodes/sftp/sftp_node_spec.hpp"

namespace kelm::pipeline::nodes::sftp {

// `format` trimmed, compared case-sensitively; none or blank gives json.
// Fails with "sftp node '<id>': format must be json, ndjson, csv or text, got
// '<trimmed format>'".
Result<RecordsFormat> sftp_node_format(const SftpNodeSpec& spec);

// In order: the connection, `format`, `filename`, `dir`, the text format's
// `content`, the CSV options and `on_exists`. The first failure, led by
// "sftp node '<id>': ".
Result<void> check_sftp_node(const SftpNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::sftp
