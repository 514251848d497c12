// The IMAP source's settings reader and writer, compiled once here.
#include "sources/imap/imap_settings.hpp"

namespace kelm::core {

template Result<sources::imap::ImapSource> read_value<sources::imap::ImapSource>(ValueSource&, NullPolicy);
template void write_value<sources::imap::ImapSource>(JsonWriter&, const sources::imap::ImapSource&);

}  // namespace kelm::core
