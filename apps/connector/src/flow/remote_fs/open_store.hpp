// Opening the file store of one connection for one unit of work: the local
// mock folder when the settings ask for it, else an SFTP session.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "flow/node_env/node_env.hpp"
#include "flow/remote_fs/remote_fs.hpp"
#include "sftp/sftp_conn.hpp"

namespace kelm::pipeline::remote_fs {

struct StoreContext {
    const node_env::HttpEnv& env;
    // None: the mock cannot be used.
    std::optional<std::filesystem::path> data_dir;
    // Where the mock folder's file-system steps run.
    boost::asio::any_io_executor blocking;
};

// `key` names the mock folder when `mock_service` does not. Errors: "mock
// sftp key '{}' must be 1-64 letters, digits, '-', '_' or '.'", "mock sftp
// needs a data directory", "mock sftp directory {}: {}" (none of them
// transient), or the connection's failure. `conn` and the context must
// outlive the call.
boost::asio::awaitable<OpenResult<std::unique_ptr<RemoteFs>>> open_remote_fs(const sftp::SftpConn& conn,
                                                                             std::string_view key,
                                                                             const StoreContext& context);

}  // namespace kelm::pipeline::remote_fs
