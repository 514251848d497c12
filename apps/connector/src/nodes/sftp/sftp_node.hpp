// The sftp node at run time: one file per record, written through a hidden
// temporary sibling renamed into place, over one connection per node that
// later records reuse; a failed pass on a reused connection reconnects once.
// The whole upload is bounded by the connection's time limit plus 30 s.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "flow/node_env/async_semaphore.hpp"
#include "flow/node_env/node_env.hpp"
#include "nodes/sftp/sftp_node_spec.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::remote_fs {
class RemoteFs;
}

namespace kelm::pipeline::nodes::sftp {

// What every sftp node of the service shares.
struct SftpNodeShared {
    std::shared_ptr<const node_env::HttpEnv> env;
    // Where mock folders live; none: a mocked node fails.
    std::optional<std::filesystem::path> data_dir;
    // The mock folder's file-system steps.
    boost::asio::any_io_executor blocking;
};

class SftpNode final : public records::PipelineNode {
public:
    SftpNode(SftpNodeSpec spec, RecordsFormat format, bool overwrite, SftpNodeShared shared);

    std::string_view kind() const override { return "sftp"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;
    // The next record opens a fresh connection.
    void drop_connection() const;

    // clamp(timeout_secs, 1..600) + 30.
    std::uint64_t deadline_secs() const;

private:
    struct Upload;
    struct Failure {
        std::string message;
        bool retry = false;
    };
    // Nothing once the file stands.
    boost::asio::awaitable<std::optional<Failure>> upload(Upload& up) const;
    records::NodeOutcome failed(records::Frame frame, std::string message, bool retry) const;

    SftpNodeSpec spec_;
    RecordsFormat format_;
    bool overwrite_;
    SftpNodeShared shared_;
    // The cached connection, looked up, opened and emptied under `slot_lock_`.
    node_env::AsyncSemaphore slot_lock_{1};
    mutable std::shared_ptr<remote_fs::RemoteFs> slot_;
    mutable std::mutex slot_mu_;
};

// A failed file operation on an open connection is worth another delivery:
// the text names a time-out or a lost connection. A failed open carries its
// own verdict instead, since its text names the host and the user.
bool sftp_error_is_transient(std::string_view text);

}  // namespace kelm::pipeline::nodes::sftp
