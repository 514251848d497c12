/*
 * Tells whether a node replaces existing files, and compiles the spec's JSON reader and writer.
 */
#include "nodes/sftp/sftp_node_spec.hpp"

#include "core/text.hpp"

namespace kelm::pipeline::nodes::sftp {

bool SftpNodeSpec::overwrites() const {
    return on_exists && core::trim_unicode(*on_exists) == "overwrite";
}

}  // namespace kelm::pipeline::nodes::sftp

namespace kelm::core {

// Matches the extern declarations in the header; without these two the users of the spec would not
// link.
template Result<pipeline::nodes::sftp::SftpNodeSpec> read_value<pipeline::nodes::sftp::SftpNodeSpec>(ValueSource&,
                                                                                                     NullPolicy);
template void write_value<pipeline::nodes::sftp::SftpNodeSpec>(JsonWriter&, const pipeline::nodes::sftp::SftpNodeSpec&);

}  // namespace kelm::core
