// `connectors.db`: what the sftp and imap sources have already taken, so a
// file or a mail still on the server is not delivered again on the next
// poll or after a restart. One connection for the whole process behind one
// lock, held for one statement at a time. Every call is blocking SQLite
// work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/store_slot.hpp"
#include "db/connection.hpp"

namespace kelm::pipeline::conn_ledger {

// Both tables, each created only when missing.
extern const std::string_view kConnLedgerSchema;

// 400 days: finished files and seen mails untouched for longer are
// forgotten when the ledger opens.
inline constexpr std::int64_t kLedgerRetentionMs = 34'560'000'000;

// The state words of `sftp_files.state`.
inline constexpr std::string_view kFileDone = "done";
inline constexpr std::string_view kFilePending = "pending";
inline constexpr std::string_view kFileFailed = "failed";

// One `sftp_files` row as read back: the columns of the source's lookup and
// the listing, in this order.
struct SftpFileRow {
    std::string path;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::string state;
    std::int64_t rows = 0;
    std::int64_t attempts = 0;
    std::optional<std::string> error;
    std::int64_t updated_ms = 0;

    // A column of another type fails with "Invalid column type ... at
    // index: N, name: ...".
    static Result<SftpFileRow> from_row(const db::Statement& row);
    bool operator==(const SftpFileRow&) const = default;
};

class ConnLedger {
public:
    // Takes the connection, creates the tables when missing and forgets
    // "done" files and seen mails older than 400 days (a failed prune is
    // ignored). Fails with SQLite's message of the schema; the connection is
    // then closed.
    static Result<std::shared_ptr<ConnLedger>> open(std::shared_ptr<db::Connection> connection);
    // Opens (creating) `connectors.db` in the data directory, switches it to
    // WAL (a refusal is ignored) and opens the ledger on it.
    static Result<std::shared_ptr<ConnLedger>> open_file(const std::filesystem::path& data_dir);
    // The same ledger on ":memory:": lost at exit.
    static Result<std::shared_ptr<ConnLedger>> in_memory();

    explicit ConnLedger(std::shared_ptr<db::Connection> connection) : connection_(std::move(connection)) {}
    ConnLedger(const ConnLedger&) = delete;
    ConnLedger& operator=(const ConnLedger&) = delete;

    // Inserts the file version or updates its state, rows, attempts, error
    // and time. A failure is logged ("connector ledger: {}") and otherwise
    // ignored: the file may then be delivered again.
    void record_sftp_file(std::string_view source, std::string_view path, std::int64_t size, std::int64_t mtime,
                          std::string_view state, std::int64_t rows, std::int64_t attempts,
                          const std::optional<std::string>& error);
    // The row of one file version; nothing when there is none or the lookup
    // fails (an error is returned for a failed lookup).
    Result<std::optional<SftpFileRow>> sftp_file(std::string_view source, std::string_view path, std::int64_t size,
                                                 std::int64_t mtime);
    // A source's files, newest first, at most `limit`.
    Result<std::vector<SftpFileRow>> sftp_files(std::string_view source, std::int64_t limit);

    // Insert-or-replace; a failure is logged and ignored.
    void mark_imap_seen(std::string_view source, std::string_view mailbox, std::int64_t uidvalidity, std::int64_t uid);
    // False on any failure, unlogged.
    bool imap_seen(std::string_view source, std::string_view mailbox, std::int64_t uidvalidity, std::int64_t uid);

private:
    std::shared_ptr<db::Connection> connection_;
};

// The process-wide ledger: the one the start-up installs, or, when none
// could be, an in-memory ledger made on first use.
core::StoreSlot<ConnLedger>& conn_ledger_slot();

}  // namespace kelm::pipeline::conn_ledger
