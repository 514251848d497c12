// A folder under the data directory standing in for an SFTP server while the
// partner's is not available. Remote paths map below its root and never
// leave it; every file-system step runs on the pool for blocking work.
#pragma once

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>

#include "flow/remote_fs/remote_fs.hpp"

namespace kelm::pipeline::remote_fs {

class LocalDir final : public RemoteFs {
public:
    LocalDir(std::filesystem::path root, boost::asio::any_io_executor blocking)
        : root_(std::move(root)), blocking_(std::move(blocking)) {}

    // The remote path below the root: empty and "." components skipped;
    // "..", or a component holding a backslash or NUL, fails with "path '{}'
    // leaves the mock directory".
    Result<std::filesystem::path> map_path(std::string_view remote) const;
    const std::filesystem::path& root() const { return root_; }

    // Lists (creating the folder first when missing) in the system's order;
    // a symbolic link is never a directory.
    boost::asio::awaitable<Result<std::vector<RemoteEntry>>> list_dir(std::string dir) override;
    boost::asio::awaitable<Result<std::string>> read_file(std::string path, std::uint64_t limit) override;
    // Without overwrite the final rename never replaces: a target that
    // exists, or appears meanwhile, gives `exists` and the temporary file
    // is removed.
    boost::asio::awaitable<Result<WriteOutcome>> write_file(std::string path, std::string content,
                                                            bool overwrite) override;
    // Never replaces: "'{}' already exists".
    boost::asio::awaitable<Result<void>> rename(std::string from, std::string to) override;
    boost::asio::awaitable<Result<void>> remove_file(std::string path) override;
    boost::asio::awaitable<Result<void>> make_dirs(std::string dir) override;
    boost::asio::awaitable<Result<bool>> exists(std::string path) override;
    boost::asio::awaitable<Result<std::optional<RemoteEntry>>> stat_file(std::string path) override;
    // The folder's place below the root.
    boost::asio::awaitable<Result<std::string>> resolved_dir(std::string dir) override;
    boost::asio::awaitable<void> close() override;

private:
    std::filesystem::path root_;
    boost::asio::any_io_executor blocking_;
};

// Renames without ever replacing `to`: renameat2 with RENAME_NOREPLACE, or
// link then unlink where the file system refuses the flag. False when `to`
// exists; the system's text on any other failure.
Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kelm::pipeline::remote_fs
