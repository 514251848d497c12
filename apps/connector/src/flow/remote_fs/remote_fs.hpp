// The file store the SFTP source and the sftp node work through: a real SFTP
// server (`SftpSession`) or a local folder standing in for one
// (`LocalDir`). Remote paths use '/' as the separator; every failure is a
// readable text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace kelm::pipeline::remote_fs {

struct RemoteEntry {
    std::string name;  // without a directory part
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // whole seconds since 1970; 0 when unknown or earlier
    bool is_dir = false;
    bool operator==(const RemoteEntry&) const = default;
};

// Why a store could not be opened. `transient`: the peer could not be
// reached, was slow or dropped the connection, so a later attempt may
// succeed; otherwise the settings are at fault and retrying cannot help.
struct OpenFailure {
    std::string message;
    bool transient = false;
};

template <class T>
using OpenResult = std::expected<T, OpenFailure>;

inline std::unexpected<OpenFailure> open_failed(std::string message, bool transient = false) {
    return std::unexpected<OpenFailure>(OpenFailure{std::move(message), transient});
}

// `written`: the content stands under the path. `exists`: nothing was
// replaced; `path` is the path as the caller gave it.
struct WriteOutcome {
    bool written = true;
    std::string path;
    static WriteOutcome done() { return {}; }
    static WriteOutcome exists(std::string path) { return {false, std::move(path)}; }
    bool operator==(const WriteOutcome&) const = default;
};

// One unit of work (a poll, a node run) opens a store, uses it from one task
// and closes it.
class RemoteFs {
public:
    virtual ~RemoteFs() = default;
    virtual boost::asio::awaitable<Result<std::vector<RemoteEntry>>> list_dir(std::string dir) = 0;
    // The whole content; a file over `limit` bytes fails.
    virtual boost::asio::awaitable<Result<std::string>> read_file(std::string path, std::uint64_t limit) = 0;
    // Through a hidden temporary sibling renamed into place.
    virtual boost::asio::awaitable<Result<WriteOutcome>> write_file(std::string path, std::string content,
                                                                    bool overwrite) = 0;
    virtual boost::asio::awaitable<Result<void>> rename(std::string from, std::string to) = 0;
    virtual boost::asio::awaitable<Result<void>> remove_file(std::string path) = 0;
    // Creates every missing level.
    virtual boost::asio::awaitable<Result<void>> make_dirs(std::string dir) = 0;
    virtual boost::asio::awaitable<Result<bool>> exists(std::string path) = 0;
    // The entry of the file at `path`; none when no file is there. This one
    // lists the folder; a store that can look one file up overrides it.
    virtual boost::asio::awaitable<Result<std::optional<RemoteEntry>>> stat_file(std::string path);
    // The folder's name as the store resolves it (relative steps and links
    // taken), so that two spellings of one folder compare equal; fails where
    // the store cannot resolve it. This one gives the path as written.
    virtual boost::asio::awaitable<Result<std::string>> resolved_dir(std::string dir);
    // Never fails.
    virtual boost::asio::awaitable<void> close() = 0;
    // Whether the connection itself went, so that every later call fails too.
    virtual bool connection_lost() const { return false; }
};

// An empty directory or "." gives the name; otherwise the directory's
// trailing and the name's leading '/' are dropped and one '/' joins them.
std::string join_remote_path(std::string_view dir, std::string_view name);

// 8 lowercase hexadecimal digits of 4 fresh random bytes.
std::string random_hex8();

// "." + file name + "." + `hex8` + `suffix` beside the file of `path`
// (".part" for a temporary file, ".bak" for a backup).
std::string hidden_sibling(std::string_view path, std::string_view hex8, std::string_view suffix);

}  // namespace kelm::pipeline::remote_fs
