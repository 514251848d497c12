// The libssh handles of one connection, touched only on its own thread.
#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <string>

namespace kelm::pipeline::remote_fs {

struct SshLink {
    ssh_session session = nullptr;
    sftp_session sftp = nullptr;

    SshLink() = default;
    SshLink(const SshLink&) = delete;
    SshLink& operator=(const SshLink&) = delete;
    ~SshLink() { release(); }

    // Ends the SFTP client, sends the disconnect (by application) and frees
    // the connection; failures are of no interest by then.
    void release() {
        if (sftp != nullptr) sftp_free(sftp);
        sftp = nullptr;
        if (session != nullptr) {
            if (ssh_is_connected(session) != 0) ssh_disconnect(session);
            ssh_free(session);
        }
        session = nullptr;
    }

    std::string error_text() const {
        const char* text = session != nullptr ? ssh_get_error(session) : nullptr;
        return text != nullptr && *text != '\0' ? text : "the connection failed";
    }
};

}  // namespace kelm::pipeline::remote_fs
