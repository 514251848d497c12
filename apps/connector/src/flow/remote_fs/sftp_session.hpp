// The file store on a real SFTP server: one authenticated SSH connection
// with one SFTP (version 3) channel, driven from a thread of its own. Paths
// go to the server as given; no protocol extension is used.
#pragma once

#include <atomic>
#include <memory>

#include "flow/remote_fs/remote_fs.hpp"

namespace kelm::pipeline::remote_fs {

struct SshLink;
class OwnThread;

class SftpSession final : public RemoteFs {
public:
    // Over a connection whose SFTP client is started (see ssh_connect).
    // Every request fails when its reply has not come within `request_limit`.
    SftpSession(std::shared_ptr<SshLink> link, std::unique_ptr<OwnThread> thread, std::chrono::seconds request_limit);
    ~SftpSession() override;

    boost::asio::awaitable<Result<std::vector<RemoteEntry>>> list_dir(std::string dir) override;
    // Reads at most limit + 1 bytes: "'{}' is larger than the {}-byte limit".
    boost::asio::awaitable<Result<std::string>> read_file(std::string path, std::uint64_t limit) override;
    // With overwrite, an existing target is first renamed to a hidden backup
    // sibling, and renamed back should the temporary file not take its
    // place: the old file is never lost.
    boost::asio::awaitable<Result<WriteOutcome>> write_file(std::string path, std::string content,
                                                            bool overwrite) override;
    // Whether an existing target blocks it is the server's decision.
    boost::asio::awaitable<Result<void>> rename(std::string from, std::string to) override;
    boost::asio::awaitable<Result<void>> remove_file(std::string path) override;
    boost::asio::awaitable<Result<void>> make_dirs(std::string dir) override;
    boost::asio::awaitable<Result<bool>> exists(std::string path) override;
    boost::asio::awaitable<Result<std::optional<RemoteEntry>>> stat_file(std::string path) override;
    // The server's canonical path of the folder (SSH_FXP_REALPATH).
    boost::asio::awaitable<Result<std::string>> resolved_dir(std::string dir) override;
    boost::asio::awaitable<void> close() override;
    bool connection_lost() const override;

private:
    // `given_up`, when given, is set once the wait for `work` has ended
    // without its answer, for work that checks it before its last step.
    template <class R, class F>
    boost::asio::awaitable<R> call(F work, std::shared_ptr<std::atomic<bool>> given_up = nullptr);

    std::shared_ptr<SshLink> link_;
    std::chrono::seconds request_limit_;
    std::unique_ptr<OwnThread> thread_;
};

}  // namespace kelm::pipeline::remote_fs
