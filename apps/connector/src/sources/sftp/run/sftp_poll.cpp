#include "sources/sftp/run/sftp_poll.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/instant.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "flow/conn/conn_render.hpp"
#include "flow/records/on_pool.hpp"
#include "sources/sftp/run/file_decode.hpp"
#include "sources/poll/sftp_source_checks.hpp"
#include "sources/sftp/file_pattern.hpp"

namespace kelm::pipeline::sftp_source {
namespace {

using nlohmann::json;
using remote_fs::RemoteEntry;
using sources::poll::SftpAfter;
using sources::poll::SftpFormat;

constexpr std::size_t kMaxNotes = 20;
constexpr std::int64_t kMaxAttempts = 5;

#ifdef KELM_TEST_FAULT_POINTS
std::function<void()>& after_settlement_fault() {
    static std::function<void()> fault;
    return fault;
}
#endif

boost::asio::awaitable<Result<std::string>> resolve_remote_dir(const node_env::HttpEnv& env, std::string_view dir) {
    auto expanded = co_await conn::resolve_conn_refs(env, dir, "sftp source");
    if (!expanded) co_return fail(std::move(expanded.error()));
    std::string_view rest = *expanded;
    for (;;) {
        const auto slash = rest.find('/');
        if (rest.substr(0, slash) == "..")
            co_return fail(fmt::format("directory '{}' must not contain '..'", *expanded));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    co_return std::move(*expanded);
}

std::int64_t as_signed(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// The folder's path without empty and "." steps, so that "/in", "/in/"
// and "/./in" name one folder.
std::string folder_key(std::string_view path) {
    std::string key = path.starts_with('/') ? "/" : "";
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = std::min(path.find('/', start), path.size());
        const auto step = path.substr(start, slash - start);
        if (!step.empty() && step != ".") {
            if (!key.empty() && key.back() != '/') key += '/';
            key += step;
        }
        start = slash + 1;
    }
    return key;
}

// Whether two folder settings name one folder: by their text, else as the
// store resolves them ("in" and "/in" in a home of "/"). A folder the store
// cannot resolve is another.
boost::asio::awaitable<bool> same_folder(remote_fs::RemoteFs& fs, const std::string& a, const std::string& b) {
    if (folder_key(a) == folder_key(b)) co_return true;
    auto first = co_await fs.resolved_dir(a);
    if (!first) co_return false;
    auto second = co_await fs.resolved_dir(b);
    co_return second&& folder_key(*first) == folder_key(*second);
}

// Moves a file into a target folder, beside an existing one of its name
// under "{name}.{mtime}"; each outcome leaves one note. A target that is
// the folder read from leaves the file where it is: renamed beside itself,
// it would come back as a new file at every poll.
boost::asio::awaitable<void> move_file(const PollParts& parts, const std::string& dir, const RemoteEntry& file,
                                       const std::string& target) {
    auto moved = [&]() -> boost::asio::awaitable<Result<std::optional<std::string>>> {
        auto resolved = co_await resolve_remote_dir(parts.env, target);
        if (!resolved) co_return fail(std::move(resolved.error()));
        if (co_await same_folder(*parts.fs, *resolved, dir)) co_return std::optional<std::string>();
        if (auto made = co_await parts.fs->make_dirs(*resolved); !made) co_return fail(std::move(made.error()));
        std::string to = remote_fs::join_remote_path(*resolved, file.name);
        auto taken = co_await parts.fs->exists(to);
        if (!taken) co_return fail(std::move(taken.error()));
        if (*taken) to = remote_fs::join_remote_path(*resolved, fmt::format("{}.{}", file.name, file.mtime));
        auto renamed = co_await parts.fs->rename(remote_fs::join_remote_path(dir, file.name), to);
        if (!renamed) co_return fail(std::move(renamed.error()));
        co_return to;
    };
    auto to = co_await moved();
    if (to && !*to)
        add_note(parts.report, fmt::format("{}: left in place: {} is the folder it was read from", file.name, target));
    else if (to)
        add_note(parts.report, fmt::format("{}: moved to {}", file.name, **to));
    else
        add_note(parts.report, fmt::format("{}: could not move to {} ({}); the ledger keeps it from being processed "
                                           "again",
                                           file.name, target, to.error().message));
}

// Whether the file is still the version that was listed and read: a
// partner may put a new one in its place while the flow works on the old,
// and deleting or archiving that one would lose it unread. No note when it
// is; otherwise one saying why it stays.
boost::asio::awaitable<bool> still_as_read(const PollParts& parts, const std::string& dir, const RemoteEntry& file) {
    auto found = co_await parts.fs->stat_file(remote_fs::join_remote_path(dir, file.name));
    if (!found) {
        add_note(parts.report, fmt::format("{}: left in place: cannot tell whether it changed since it was read ({})",
                                           file.name, found.error().message));
        co_return false;
    }
    if (!*found) {
        add_note(parts.report, fmt::format("{}: no longer there", file.name));
        co_return false;
    }
    if ((*found)->size == file.size && (*found)->mtime == file.mtime) co_return true;
    add_note(parts.report, fmt::format("{}: left in place: it changed since it was read; the next poll reads it "
                                       "again",
                                       file.name));
    co_return false;
}

struct Limits {
    std::uint64_t min_age_secs, max_files, max_file_bytes, max_records;
};

}  // namespace

void add_note(sources::poll::PollReport& report, std::string note) {
    if (report.notes.size() >= kMaxNotes) return;
    // A file name need not be UTF-8; the report is JSON.
    report.notes.push_back(core::is_valid_utf8(note) ? std::move(note) : core::utf8_lossy(note));
}

json sftp_file_meta(std::string_view source_id, std::string_view name, std::string_view path, std::uint64_t size,
                    std::uint64_t mtime, std::uint64_t row, std::uint64_t rows) {
    json mtime_text = nullptr;
    // Beyond the year 9999 there is no RFC 3339 text.
    if (mtime <= 253'402'300'799ULL)
        mtime_text =
            core::format_rfc3339_seconds(core::Instant::from_unix_millis(static_cast<std::int64_t>(mtime) * 1000));
    // A name need not be UTF-8; the record's text must be.
    return json::object({{"id", source_id},
                         {"file", core::utf8_lossy(name)},
                         {"path", core::utf8_lossy(path)},
                         {"size", size},
                         {"mtime", std::move(mtime_text)},
                         {"mtime_epoch", mtime},
                         {"row", row},
                         {"rows", rows},
                         {"key", core::utf8_telling_bytes(fmt::format("{}|{}|{}|{}", path, size, mtime, row))}});
}

void record_sftp_failure(conn_ledger::ConnLedger& ledger, sources::poll::PollReport& report, std::string_view source_id,
                         const RemoteEntry& file, std::string_view path, std::int64_t previous_attempts,
                         const std::string& message) {
    const std::int64_t attempts = previous_attempts + 1;
    const bool give_up = attempts >= kMaxAttempts;
    ledger.record_sftp_file(source_id, path, as_signed(file.size), as_signed(file.mtime),
                            give_up ? conn_ledger::kFileFailed : conn_ledger::kFilePending, 0, attempts, message);
    if (give_up) {
        ++report.items_failed;
        add_note(report, fmt::format("{}: giving up after {} attempts: {}", file.name, attempts, message));
    } else {
        ++report.items_retry;
        add_note(report,
                 fmt::format("{}: will retry (attempt {} of {}): {}", file.name, attempts, kMaxAttempts, message));
    }
}

#ifdef KELM_TEST_FAULT_POINTS
void set_after_settlement_fault(std::function<void()> fault) {
    after_settlement_fault() = std::move(fault);
}
#endif

boost::asio::awaitable<Result<void>> poll_sftp_source(PollParts parts) {
    const SftpSource& source = parts.source;
    sources::poll::PollReport& report = parts.report;
    auto dir = co_await resolve_remote_dir(parts.env, source.dir);
    if (!dir) co_return fail(std::move(dir.error()));
    auto after = SftpAfter::parse(source);
    if (!after) co_return fail(std::move(after.error()));
    auto format = SftpFormat::parse(source);
    if (!format) co_return fail(std::move(format.error()));
    auto matcher = sources::sftp::compile_file_pattern(source.pattern.value_or("*"));
    if (!matcher) co_return fail(std::move(matcher.error()));
    auto listed = co_await parts.fs->list_dir(*dir);
    if (!listed) co_return fail(fmt::format("listing {}: {}", *dir, listed.error().message));

    std::vector<RemoteEntry> files;
    for (auto& e : *listed)
        if (!e.is_dir && !e.name.starts_with('.') && matcher->matches(e.name)) files.push_back(std::move(e));
    std::sort(files.begin(), files.end(), [](const RemoteEntry& a, const RemoteEntry& b) {
        return std::tie(a.mtime, a.name) < std::tie(b.mtime, b.name);
    });
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const Limits limits{source.min_age_secs.value_or(5), source.max_files.value_or(50),
                        source.max_file_bytes.value_or(20 * 1024 * 1024), source.max_records.value_or(100'000)};
    std::uint64_t taken = 0;

    for (const RemoteEntry& file : files) {
        // Past a lost connection every read would fail at once and be charged
        // an attempt it never had: the other files wait for the next poll.
        if (parts.fs->connection_lost()) {
            add_note(report, "the connection was lost: the other files wait for the next poll");
            break;
        }
        const std::string path = remote_fs::join_remote_path(*dir, file.name);
        auto row = co_await records::on_pool(parts.blocking, [&] {
            return parts.ledger.sftp_file(source.id, path, as_signed(file.size), as_signed(file.mtime));
        });
        // Without its row a finished file would read as new and go out again;
        // the reads after this one would most likely fail the same way.
        if (!row) {
            add_note(report,
                     fmt::format("{}: the connector ledger cannot be read ({}): the files wait for the next poll",
                                 file.name, row.error().message));
            break;
        }
        const std::optional<conn_ledger::SftpFileRow>& known = *row;
        if (known && (known->state == conn_ledger::kFileDone || known->state == conn_ledger::kFileFailed)) continue;
        const std::int64_t age = now - as_signed(file.mtime);
        if (age < static_cast<std::int64_t>(std::min<std::uint64_t>(limits.min_age_secs, INT64_MAX))) {
            add_note(report, fmt::format("{}: modified {}s ago, waiting for the partner to finish", file.name,
                                         std::max<std::int64_t>(age, 0)));
            continue;
        }
        if (taken >= limits.max_files) {
            add_note(report, "more files are waiting: the next poll takes them");
            break;
        }
        ++taken;
        ++report.items_seen;
        const std::int64_t previous = known ? known->attempts : 0;

        auto content = co_await parts.fs->read_file(path, limits.max_file_bytes);
        // What the ledger is told of a file that did not go through.
        auto retry_later = [&](const std::string& message) {
            return records::on_pool(parts.blocking, [&] {
                record_sftp_failure(parts.ledger, report, source.id, file, path, previous, message);
                return true;
            });
        };
        auto failed_file = [&](const std::string& message) {
            return records::on_pool(parts.blocking, [&] {
                parts.ledger.record_sftp_file(source.id, path, as_signed(file.size), as_signed(file.mtime),
                                              conn_ledger::kFileFailed, 0, previous + 1, message);
                ++report.items_failed;
                add_note(report, fmt::format("{}: {}", file.name, message));
                return true;
            });
        };
        if (!content) {
            co_await retry_later(fmt::format("cannot read the file: {}", content.error().message));
            continue;
        }
        // A file over the limit is only counted: none of its records is built.
        auto decoded = decode_file(*content, *format, limits.max_records);
        content->clear();
        if (!decoded) {
            co_await failed_file(fmt::format("cannot parse as {}: {}", source.format, decoded.error().message));
            // A file that changed since it was read (an upload still going
            // on) is read again by the next poll, not put aside unread.
            if (source.error_dir && co_await still_as_read(parts, *dir, file))
                co_await move_file(parts, *dir, file, *source.error_dir);
            continue;
        }
        const std::uint64_t count = decoded->count;
        if (count > limits.max_records) {
            co_await failed_file(fmt::format("{} records, more than max_records ({})", count, limits.max_records));
            continue;
        }
        std::vector<json>& records = decoded->records;
        for (std::uint64_t i = 0; i < count; ++i) {
            json& record = records[i];
            if (record.is_object())
                record["_sftp"] = sftp_file_meta(source.id, file.name, path, file.size, file.mtime, i + 1, count);
        }
        auto tally = co_await parts.deliver(std::move(records));
        if (!tally) co_return fail(std::move(tally.error()));
        report.records += count;
        if (tally->retry > 0) {
            co_await retry_later(fmt::format("{} of {} record(s) were refused transiently: {}", tally->retry, count,
                                             tally->first_message.value_or("a node asked to retry")));
            continue;
        }
#ifdef KELM_TEST_FAULT_POINTS
        if (after_settlement_fault()) after_settlement_fault()();
#endif
        std::optional<std::string> error;
        std::string note;
        if (tally->failed > 0) {
            ++report.items_failed;
            note = fmt::format("{}: {} record(s), {} rejected by the flow (see the dead letters)", file.name, count,
                               tally->failed);
            error = note;
        } else {
            ++report.items_done;
            note = fmt::format("{}: {} record(s) delivered", file.name, count);
        }
        co_await records::on_pool(parts.blocking, [&] {
            parts.ledger.record_sftp_file(source.id, path, as_signed(file.size), as_signed(file.mtime),
                                          conn_ledger::kFileDone, as_signed(count), previous + 1, error);
            return true;
        });
        add_note(report, std::move(note));
        // A flow may take longer to settle than a connection stays open
        // without traffic: one that closed meanwhile is opened again for
        // the step after and for the files still to come.
        if (parts.fs->connection_lost() && parts.reconnect) {
            if (auto again = co_await parts.reconnect(); again)
                parts.fs = *again;
            else
                add_note(report, fmt::format("{}: the connection closed while its records settled and could not be "
                                             "opened again ({})",
                                             file.name, again.error().message));
        }
        if (after->action != SftpAfter::Action::keep && !co_await still_as_read(parts, *dir, file)) continue;
        switch (after->action) {
            case SftpAfter::Action::keep: break;
            case SftpAfter::Action::remove:
                if (auto removed = co_await parts.fs->remove_file(path); !removed)
                    add_note(report, fmt::format("{}: could not delete ({}); the ledger keeps it from being processed "
                                                 "again",
                                                 file.name, removed.error().message));
                break;
            case SftpAfter::Action::archive:
                co_await move_file(parts, *dir, file, source.archive_dir.value_or(""));
                break;
        }
    }
    co_return Result<void>{};
}

}  // namespace kelm::pipeline::sftp_source
