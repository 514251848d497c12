// The libssh handles of one connection, touched only on its own thread
// (but for `interrupt`).
#pragma once

#include <sys/socket.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace kelm::pipeline::remote_fs {

struct SshLink {
    ssh_session session = nullptr;
    sftp_session sftp = nullptr;

    SshLink() = default;
    SshLink(const SshLink&) = delete;
    SshLink& operator=(const SshLink&) = delete;
    ~SshLink() { release(); }

    // Taken once connected: the client waits for an SFTP reply without any
    // limit of its own, so a request given up on is ended by shutting the
    // socket, from the waiter's thread.
    void keep_socket() {
        std::lock_guard lock(socket_mu);
        socket = ssh_get_fd(session);
    }
    // Wakes a call blocked on the socket; it then fails, and the connection
    // is of no further use.
    void interrupt() {
        lost = true;
        std::lock_guard lock(socket_mu);
        if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
    }

    // Ends the SFTP client, sends the disconnect (by application) and frees
    // the connection; failures are of no interest by then. The link is lost
    // from then on, as for a server gone: a caller that walks many files
    // (a poll) stops instead of failing each one at once.
    void release() {
        lost = true;
        {
            std::lock_guard lock(socket_mu);
            socket = -1;
        }
        if (sftp != nullptr) sftp_free(sftp);
        sftp = nullptr;
        if (session != nullptr) {
            if (ssh_is_connected(session) != 0) ssh_disconnect(session);
            ssh_free(session);
        }
        session = nullptr;
    }

    // When a request was last sent or answered: a request that has gone
    // without a reply for the request limit since is given up (see
    // SftpSession::call).
    void progressed() { progress_at.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    std::chrono::steady_clock::time_point last_progress() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(progress_at.load()));
    }

    std::mutex socket_mu;
    int socket = -1;
    // Once the socket was shut or the server went: no later call can work.
    std::atomic<bool> lost{false};
    std::atomic<std::chrono::steady_clock::rep> progress_at{0};
    // Calls running on the connection's thread, and whether its session has
    // been dropped: a call abandoned by its waiter may still be blocked on a
    // reply that never comes, and nothing would end it once nobody holds
    // the session.
    std::atomic<int> running{0};
    std::atomic<bool> dropped{false};

    std::string error_text() const {
        const char* text = session != nullptr ? ssh_get_error(session) : nullptr;
        return text != nullptr && *text != '\0' ? text : "the connection failed";
    }
};

}  // namespace kelm::pipeline::remote_fs
