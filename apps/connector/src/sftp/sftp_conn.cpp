/*
 * Works out the values that apply for an SFTP connection from settings that may be absent.
 */
#include "sftp/sftp_conn.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kelm::sftp {

std::uint64_t SftpConn::effective_timeout_secs() const {
    // Unset gives 20 seconds, 0 is raised to 1 and 900 is cut to 600.
    return std::clamp<std::uint64_t>(timeout_secs.value_or(20), 1, 600);
}

std::string_view SftpConn::mock_key(std::string_view caller_key) const {
    if (mock_service && !core::is_blank(*mock_service)) return *mock_service;
    return caller_key;
}

std::vector<std::string_view> SftpConn::ref_values() const {
    // The views point into this object's strings, so they must not be used after it is changed or
    // destroyed. Unset credentials are left out.
    std::vector<std::string_view> out{host, username};
    for (const auto* text : {&password, &private_key, &passphrase})
        if (*text) out.emplace_back(**text);
    return out;
}

}  // namespace kelm::sftp

namespace kelm::core {

template Result<sftp::SftpConn> read_value<sftp::SftpConn>(ValueSource&, NullPolicy);
template void write_value<sftp::SftpConn>(JsonWriter&, const sftp::SftpConn&);

}  // namespace kelm::core
