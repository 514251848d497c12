// The SFTP source's settings reader and writer, compiled once here.
#include "sources/sftp/sftp_source_settings.hpp"

namespace kelm::core {

template Result<sources::sftp::SftpSource> read_value<sources::sftp::SftpSource>(ValueSource&, NullPolicy);
template void write_value<sources::sftp::SftpSource>(JsonWriter&, const sources::sftp::SftpSource&);

}  // namespace kelm::core
