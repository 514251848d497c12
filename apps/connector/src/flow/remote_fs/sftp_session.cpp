#include "flow/remote_fs/sftp_session.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "flow/remote_fs/own_thread.hpp"
#include "flow/remote_fs/ssh_link.hpp"

namespace kelm::pipeline::remote_fs {
namespace {

constexpr std::size_t kChunk = 32 * 1024;
// Far beyond a folder a poll can work through; a listing past it is refused.
constexpr std::size_t kMaxListedEntries = 1'000'000;

using Attributes = std::unique_ptr<sftp_attributes_struct, decltype(&sftp_attributes_free)>;

Attributes stat_of(SshLink& link, const std::string& path) {
    return {sftp_stat(link.sftp, path.c_str()), &sftp_attributes_free};
}

// True, false for "no such file", or the client's text.
Result<bool> stat_exists(SshLink& link, const std::string& path) {
    const auto found = stat_of(link, path);
    link.progressed();
    if (found) return true;
    if (sftp_get_error(link.sftp) == SSH_FX_NO_SUCH_FILE) return false;
    return fail(link.error_text());
}

RemoteEntry entry_of(const sftp_attributes_struct& a) {
    RemoteEntry e;
    e.name = a.name != nullptr ? a.name : "";
    if ((a.flags & SSH_FILEXFER_ATTR_SIZE) != 0) e.size = a.size;
    if ((a.flags & SSH_FILEXFER_ATTR_ACMODTIME) != 0) e.mtime = a.mtime;
    e.is_dir = (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0 && (a.permissions & 0x4000U) != 0;
    return e;
}

Result<std::vector<RemoteEntry>> list_on(SshLink& link, const std::string& dir) {
    sftp_dir handle = sftp_opendir(link.sftp, dir.empty() ? "." : dir.c_str());
    if (handle == nullptr) return fail(link.error_text());
    std::vector<RemoteEntry> out;
    for (;;) {
        Attributes a(sftp_readdir(link.sftp, handle), &sftp_attributes_free);
        link.progressed();
        if (!a) break;
        const std::string_view name = a->name != nullptr ? a->name : "";
        if (name == "." || name == "..") continue;
        // Every reply counts as progress, so only a bound ends a listing
        // that a server never closes.
        if (out.size() >= kMaxListedEntries) {
            sftp_closedir(handle);
            return fail(fmt::format("'{}' lists more than {} entries", dir, kMaxListedEntries));
        }
        out.push_back(entry_of(*a));
    }
    if (sftp_dir_eof(handle) == 0) {
        std::string text = link.error_text();
        sftp_closedir(handle);
        return fail(std::move(text));
    }
    if (sftp_closedir(handle) != SSH_NO_ERROR) return fail(link.error_text());
    return out;
}

Result<std::string> read_on(SshLink& link, const std::string& path, std::uint64_t limit) {
    sftp_file file = sftp_open(link.sftp, path.c_str(), O_RDONLY, 0);
    if (file == nullptr) return fail(link.error_text());
    const std::uint64_t cap = limit == UINT64_MAX ? UINT64_MAX : limit + 1;
    std::string buffer;
    for (;;) {
        const std::uint64_t room = cap - buffer.size();
        if (room == 0) break;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, kChunk));
        const std::size_t at = buffer.size();
        buffer.resize(at + want);
        const ssize_t got = sftp_read(file, buffer.data() + at, want);
        link.progressed();
        if (got < 0) {
            std::string text = link.error_text();
            sftp_close(file);
            return fail(std::move(text));
        }
        buffer.resize(at + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    (void)sftp_close(file);  // what was read counts
    if (buffer.size() > limit) return fail(fmt::format("'{}' is larger than the {}-byte limit", path, limit));
    return buffer;
}

Result<void> put_on(SshLink& link, const std::string& temp, const std::string& content) {
    sftp_file file = sftp_open(link.sftp, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file == nullptr) return fail(link.error_text());
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t n = std::min(kChunk, content.size() - at);
        const ssize_t put = sftp_write(file, content.data() + at, n);
        link.progressed();
        if (put <= 0) {
            std::string text = link.error_text();
            sftp_close(file);
            return fail(std::move(text));
        }
        at += static_cast<std::size_t>(put);
    }
    if (sftp_close(file) != SSH_NO_ERROR) return fail(link.error_text());
    return {};
}

Result<WriteOutcome> write_on(SshLink& link, const std::string& path, const std::string& content, bool overwrite,
                              const std::atomic<bool>& given_up) {
    const std::string temp = hidden_sibling(path, random_hex8(), ".part");
    auto drop_temp = [&] { (void)sftp_unlink(link.sftp, temp.c_str()); };
    if (auto put = put_on(link, temp, content); !put) {
        drop_temp();
        return fail(std::move(put.error()));
    }
    // A write that ran past its caller's wait must not take its place: the
    // record is retried, and would find its own file there.
    if (given_up) {
        drop_temp();
        return fail("the sftp request was abandoned");
    }
    auto found = stat_exists(link, path);
    if (!found) {
        drop_temp();
        return fail(std::move(found.error()));
    }
    if (*found && !overwrite) {
        drop_temp();
        return WriteOutcome::exists(path);
    }
    if (!*found) {
        if (sftp_rename(link.sftp, temp.c_str(), path.c_str()) != SSH_NO_ERROR) {
            std::string text = link.error_text();
            drop_temp();
            return fail(std::move(text));
        }
        return WriteOutcome::done();
    }
    // Only a file is replaced: a folder of the name (a file name a record
    // made) would step aside, hidden with all it holds, and the write pass
    // for done.
    if (const auto target = stat_of(link, path); target && entry_of(*target).is_dir) {
        drop_temp();
        return fail(fmt::format("'{}' is a folder: a file does not replace it", path));
    }
    // Plain SFTP cannot replace in one step: the old file steps aside under
    // a hidden name and comes back should the new one not take its place.
    const std::string backup = hidden_sibling(path, random_hex8(), ".bak");
    if (sftp_rename(link.sftp, path.c_str(), backup.c_str()) != SSH_NO_ERROR) {
        std::string text = link.error_text();
        drop_temp();
        return fail(std::move(text));
    }
    if (sftp_rename(link.sftp, temp.c_str(), path.c_str()) != SSH_NO_ERROR) {
        std::string text = link.error_text();
        (void)sftp_rename(link.sftp, backup.c_str(), path.c_str());
        drop_temp();
        return fail(std::move(text));
    }
    (void)sftp_unlink(link.sftp, backup.c_str());
    return WriteOutcome::done();
}

Result<void> make_dirs_on(SshLink& link, const std::string& dir) {
    std::string built;
    std::size_t start = 0;
    bool first = true;
    while (start <= dir.size()) {
        auto end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        const std::string piece = dir.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) {
            if (first) built = "/";
            first = false;
            continue;
        }
        first = false;
        if (!built.empty() && built.back() != '/') built += '/';
        built += piece;
        auto found = stat_exists(link, built);
        if (!found) return fail(std::move(found.error()));
        if (*found) continue;
        if (sftp_mkdir(link.sftp, built.c_str(), 0755) != SSH_NO_ERROR) return fail(link.error_text());
    }
    return {};
}

Result<void> status_of(SshLink& link, int rc) {
    if (rc == SSH_NO_ERROR) return {};
    return fail(link.error_text());
}

}  // namespace

SftpSession::SftpSession(std::shared_ptr<SshLink> link, std::unique_ptr<OwnThread> thread,
                         std::chrono::seconds request_limit)
    : link_(std::move(link)), request_limit_(request_limit), thread_(std::move(thread)) {}

SftpSession::~SftpSession() {
    if (!link_) return;
    // A call still running there is of no use to anyone now; shutting the
    // socket ends it should it wait for a reply without end.
    link_->dropped = true;
    if (link_->running > 0) link_->interrupt();
    // The last reference goes on the connection's own thread, after any
    // call still running there.
    if (thread_) thread_->post([link = std::move(link_)]() mutable { link.reset(); });
}

namespace {

// Ends once a request of the link has gone without a reply for `limit`: the
// client itself waits for a reply without end. Work still queued behind
// another call has not started, so the watch counts from its start.
boost::asio::awaitable<void> reply_overdue(std::shared_ptr<SshLink> link, std::chrono::seconds limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
        const auto due = std::max(link->last_progress(), since) + limit;
        if (std::chrono::steady_clock::now() >= due) co_return;
        timer.expires_at(due);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace

template <class R, class F>
boost::asio::awaitable<R> SftpSession::call(F work, std::shared_ptr<std::atomic<bool>> given_up) {
    auto link = link_;
    std::function<R()> job = [link, work = std::move(work)]() -> R {
        // Counted before the drop is looked at, so that the session's end
        // either sees this call running or this call sees the end.
        link->running += 1;
        struct Done {
            std::atomic<int>& running;
            ~Done() { running -= 1; }
        } done{link->running};
        if (link->sftp == nullptr || link->dropped) return fail("the sftp session is closed");
        link->progressed();
        R answer = work(*link);
        if (!answer && ssh_is_connected(link->session) == 0) link->lost = true;
        return answer;
    };
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (run_on<R>(*thread_, std::move(job)) || reply_overdue(link, request_limit_));
    std::optional<R> done;
    if (raced.index() == 0) done = std::move(std::get<0>(raced));
    if (!done) {
        if (given_up) *given_up = true;
        if (raced.index() == 1) {
            // The client would wait for the reply for good: the socket goes,
            // which ends the call and frees the connection's thread.
            link->interrupt();
            co_return fail(fmt::format("sftp request timed out after {}s", request_limit_.count()));
        }
        co_return fail("the sftp request was abandoned");
    }
    co_return std::move(*done);
}

boost::asio::awaitable<Result<std::vector<RemoteEntry>>> SftpSession::list_dir(std::string dir) {
    auto work = [dir](SshLink& l) { return list_on(l, dir); };
    co_return co_await call<Result<std::vector<RemoteEntry>>>(std::move(work));
}

boost::asio::awaitable<Result<std::string>> SftpSession::read_file(std::string path, std::uint64_t limit) {
    auto work = [path, limit](SshLink& l) { return read_on(l, path, limit); };
    co_return co_await call<Result<std::string>>(std::move(work));
}

boost::asio::awaitable<Result<WriteOutcome>> SftpSession::write_file(std::string path, std::string content,
                                                                     bool overwrite) {
    auto given_up = std::make_shared<std::atomic<bool>>(false);
    auto work = [path, content = std::move(content), overwrite, given_up](SshLink& l) {
        return write_on(l, path, content, overwrite, *given_up);
    };
    co_return co_await call<Result<WriteOutcome>>(std::move(work), given_up);
}

boost::asio::awaitable<Result<void>> SftpSession::rename(std::string from, std::string to) {
    auto work = [from, to](SshLink& l) { return status_of(l, sftp_rename(l.sftp, from.c_str(), to.c_str())); };
    co_return co_await call<Result<void>>(std::move(work));
}

boost::asio::awaitable<Result<void>> SftpSession::remove_file(std::string path) {
    auto work = [path](SshLink& l) { return status_of(l, sftp_unlink(l.sftp, path.c_str())); };
    co_return co_await call<Result<void>>(std::move(work));
}

boost::asio::awaitable<Result<void>> SftpSession::make_dirs(std::string dir) {
    auto work = [dir](SshLink& l) { return make_dirs_on(l, dir); };
    co_return co_await call<Result<void>>(std::move(work));
}

boost::asio::awaitable<Result<bool>> SftpSession::exists(std::string path) {
    auto work = [path](SshLink& l) { return stat_exists(l, path); };
    co_return co_await call<Result<bool>>(std::move(work));
}

boost::asio::awaitable<Result<std::string>> SftpSession::resolved_dir(std::string dir) {
    auto work = [dir](SshLink& l) -> Result<std::string> {
        char* resolved = sftp_canonicalize_path(l.sftp, dir.empty() ? "." : dir.c_str());
        l.progressed();
        if (resolved == nullptr) return fail(l.error_text());
        std::string out(resolved);
        ssh_string_free_char(resolved);
        return out;
    };
    co_return co_await call<Result<std::string>>(std::move(work));
}

boost::asio::awaitable<Result<std::optional<RemoteEntry>>> SftpSession::stat_file(std::string path) {
    // As the listing sees it (a link as itself), so that the two agree.
    auto work = [path](SshLink& l) -> Result<std::optional<RemoteEntry>> {
        const Attributes found(sftp_lstat(l.sftp, path.c_str()), &sftp_attributes_free);
        l.progressed();
        if (!found) {
            if (sftp_get_error(l.sftp) == SSH_FX_NO_SUCH_FILE) return std::optional<RemoteEntry>();
            return fail(l.error_text());
        }
        RemoteEntry entry = entry_of(*found);
        if (entry.is_dir) return std::optional<RemoteEntry>();
        const auto slash = path.rfind('/');
        entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
        return std::optional<RemoteEntry>(std::move(entry));
    };
    co_return co_await call<Result<std::optional<RemoteEntry>>>(std::move(work));
}

bool SftpSession::connection_lost() const { return link_ && link_->lost; }

boost::asio::awaitable<void> SftpSession::close() {
    auto link = link_;
    std::function<int()> job = [link] {
        link->release();
        return 0;
    };
    (void)co_await run_on<int>(*thread_, std::move(job));
}

}  // namespace kelm::pipeline::remote_fs
