// One poll of an `sftp:{id}` source: list the folder, take the new files
// that are old enough, oldest first, decode each into records with the
// file's metadata, hand them to the flow and wait until they settle, then
// record the file version in the connector ledger and archive, delete or
// keep it. Delivery is at least once: a file taken again carries the same
// `_sftp.key` values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "flow/conn_ledger/conn_ledger.hpp"
#include "flow/node_env/node_env.hpp"
#include "flow/remote_fs/remote_fs.hpp"
#include "sources/poll/poll_report.hpp"
#include "sources/sftp/sftp_source_settings.hpp"

namespace kelm::pipeline::sftp_source {

using sources::sftp::SftpSource;

// Hands one file's records to the flow and waits until each settled
// (`PollerTask::run` for route "sftp:{id}" in the service).
using DeliverRecords =
    std::function<boost::asio::awaitable<Result<sources::poll::DeliveryTally>>(std::vector<nlohmann::json>)>;

struct PollParts {
    remote_fs::RemoteFs* fs;
    const SftpSource& source;
    // Expands the references of the folder settings.
    const node_env::HttpEnv& env;
    conn_ledger::ConnLedger& ledger;
    DeliverRecords deliver;
    sources::poll::PollReport& report;
    // Where the ledger's statements run: blocking work, never on the
    // threads of the loop the poll runs on.
    boost::asio::any_io_executor blocking;
    // Opens the connection again in place of `fs` (closed by then), which
    // stays the caller's; none: a lost connection ends the poll.
    std::function<boost::asio::awaitable<Result<remote_fs::RemoteFs*>>()> reconnect = {};
};

// Fails only before any file is taken (settings, listing) or when the
// delivery fails; per-file problems go to the ledger and the report.
boost::asio::awaitable<Result<void>> poll_sftp_source(PollParts parts);

// The `_sftp` object of one record.
nlohmann::json sftp_file_meta(std::string_view source_id, std::string_view name, std::string_view path,
                              std::uint64_t size, std::uint64_t mtime, std::uint64_t row, std::uint64_t rows);

// Attempt previous + 1 of a failure that may pass: "pending" below 5,
// "failed" at 5; the counters and the note follow.
void record_sftp_failure(conn_ledger::ConnLedger& ledger, sources::poll::PollReport& report, std::string_view source_id,
                         const remote_fs::RemoteEntry& file, std::string_view path, std::int64_t previous_attempts,
                         const std::string& message);

// Appends while fewer than 20 notes are held.
void add_note(sources::poll::PollReport& report, std::string note);

#ifdef KELM_TEST_FAULT_POINTS
// Test builds only: called after a file's records settled and before its
// ledger row is written, so a test can end the process right there.
void set_after_settlement_fault(std::function<void()> fault);
#endif

}  // namespace kelm::pipeline::sftp_source
