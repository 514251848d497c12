// The SFTP source's poll as the pollers call it: the store opened for the
// poll and closed after it, the process-wide connector ledger, and the
// records delivered into the running flow.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "flow/node_env/node_env.hpp"
#include "engine/pollers/poller_runner.hpp"

namespace kelm::pipeline::sftp_source {

struct SftpPollServices {
    std::shared_ptr<const node_env::HttpEnv> env;
    std::optional<std::filesystem::path> data_dir;  // where mock folders live
    boost::asio::any_io_executor blocking;          // the mock folder's steps and the ledger's statements
};

// The `sftp` entry of `pollers::PolledSources`.
pollers::PolledSources::Poll make_sftp_poll(SftpPollServices services);

}  // namespace kelm::pipeline::sftp_source
