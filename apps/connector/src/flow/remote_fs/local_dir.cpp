/*
 * Carries out remote file operations on a local folder. An operation that touches the disk first
 * maps its remote path below the root, and a path that does not map ends it there. The mapped
 * paths and arguments then move into a job that `on_pool` runs on the blocking executor, so a job
 * owns what it uses and does not reach back into the object. Written content gets its final name
 * only by a rename from a hidden sibling, and file system failures come back as the system's text
 * in a `Result`.
 */
#include "flow/remote_fs/local_dir.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "flow/records/on_pool.hpp"

namespace kelm::pipeline::remote_fs {
namespace {

namespace fs = std::filesystem;
using records::on_pool;

// Takes the number as an argument, so that a caller can save `errno` before another call
// overwrites it.
std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Success is judged by the error code alone: `create_directories` returns false for a folder that
// is already there, which counts as success here.
Result<void> create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    return {};
}

// The stream buffers, so a full disk may show only when the last bytes are flushed. The state is
// therefore checked after `close`; a failed `write` stays recorded in the stream until then.
Result<void> write_whole(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return fail(errno_text(errno));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // A stream can fail with `errno` at 0, whose text would read like success, so EIO stands in
    // for it.
    if (!out) return fail(errno_text(errno != 0 ? errno : EIO));
    return {};
}

// Whole seconds, with times before 1970 given as 0: cast to unsigned, -86400 would become a huge
// time far in the future.
std::uint64_t seconds_since_1970(const struct stat& st) {
    return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace

Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    const int err = errno;
    if (err == EEXIST) return false;
    // These three say that the flag or the call is not supported here. Any other error concerns
    // the files themselves and is final.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return fail(errno_text(err));
    // The file system knows no such flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) {
        // `link` checks and creates in one step, so a `to` that appeared since the first attempt
        // is still noticed.
        if (errno == EEXIST) return false;
        return fail(errno_text(errno));
    }
    // Until this call both names lead to the same file, so the content is reachable under at least
    // one name throughout. The old name must go last.
    if (::unlink(from.c_str()) != 0) return fail(errno_text(errno));
    return true;
}

// Splits at slashes and appends the parts one by one: "/a//b/" gives "", "a", "", "b", "" and so
// root/a/b. An appended part holds no slash, which matters because `/=` with an absolute path
// would replace the root instead of extending it.
Result<fs::path> LocalDir::map_path(std::string_view remote) const {
    fs::path out = root_;
    std::size_t start = 0;
    // `<=` lets an empty path make one pass with an empty part and return the root. The loop ends
    // once `start` is one past the size.
    while (start <= remote.size()) {
        auto end = remote.find('/', start);
        if (end == std::string_view::npos) end = remote.size();
        const std::string_view part = remote.substr(start, end - start);
        // Moved on before the `continue` below, or a skipped part would be read again without end.
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // ".." is refused rather than resolved, so even "a/.." fails, though it would end at the
        // root. A NUL would cut the path short when it is handed to a system call as a C string.
        if (part == ".." || part.find('\\') != std::string_view::npos || part.find('\0') != std::string_view::npos)
            return fail(fmt::format("path '{}' leaves the mock directory", remote));
        out /= std::string(part);
    }
    return out;
}

// Works on the text only, without touching the disk or following links. "in" and "/in/" give the
// same string, so the result can be compared between spellings.
boost::asio::awaitable<Result<std::string>> LocalDir::resolved_dir(std::string dir) {
    auto mapped = map_path(dir);
    if (!mapped) co_return fail(std::move(mapped.error()));
    co_return mapped->lexically_normal().string();
}

boost::asio::awaitable<Result<std::vector<RemoteEntry>>> LocalDir::list_dir(std::string dir) {
    auto mapped = map_path(dir);
    if (!mapped) co_return fail(std::move(mapped.error()));
    auto job = [folder = std::move(*mapped)]() -> Result<std::vector<RemoteEntry>> {
        if (auto made = create_dirs(folder); !made) return fail(std::move(made.error()));
        std::vector<RemoteEntry> out;
        std::error_code ec;
        // A failed open or step sets `ec` and ends the loop without throwing, so the check after
        // the loop is what tells an error from the end of the folder.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            // `lstat` describes a link itself: its size is the length of its target's text, and it
            // does not count as a directory even when it leads to one.
            if (::lstat(it->path().c_str(), &st) != 0) return fail(errno_text(errno));
            // The name as its bytes, as a server lists it: the poll reads,
            // moves and deletes by it, and a name that is not UTF-8 spelled
            // otherwise is another file, or none.
            out.push_back({it->path().filename().native(), static_cast<std::uint64_t>(st.st_size),
                           seconds_since_1970(st), S_ISDIR(st.st_mode)});
        }
        if (ec) return fail(ec.message());
        return out;
    };
    co_return co_await on_pool(blocking_, std::move(job));
}

boost::asio::awaitable<Result<std::string>> LocalDir::read_file(std::string path, std::uint64_t limit) {
    auto mapped = map_path(path);
    if (!mapped) co_return fail(std::move(mapped.error()));
    // The remote path goes along for the message, which names the file as the caller spelled it
    // and not by its local place.
    auto job = [file = std::move(*mapped), path, limit]() -> Result<std::string> {
        struct stat st {};
        // Unlike the listing, this follows a link, so the size compared with the limit is that of
        // the file that will be read.
        if (::stat(file.c_str(), &st) != 0) return fail(errno_text(errno));
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // The limit itself is allowed: 10 bytes pass a limit of 10, and fail one of 9 before the
        // file is opened.
        if (size > limit) return fail(fmt::format("'{}' is {} bytes, more than the {}-byte limit", path, size, limit));
        std::ifstream in(file, std::ios::binary);
        if (!in) return fail(errno_text(errno));
        std::string bytes;
        // The size said first bounds what is read, should the file grow.
        bytes.resize(size);
        in.read(bytes.data(), static_cast<std::streamsize>(size));
        // A file that shrank since the size was taken gives fewer bytes. The string is cut to what
        // arrived, and reaching the end early is not an error; only `bad` is.
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        if (in.bad()) return fail(errno_text(EIO));
        return bytes;
    };
    co_return co_await on_pool(blocking_, std::move(job));
}

boost::asio::awaitable<Result<WriteOutcome>> LocalDir::write_file(std::string path, std::string content,
                                                                  bool overwrite) {
    auto target = map_path(path);
    if (!target) co_return fail(std::move(target.error()));
    // The temporary file sits in the target's own folder, so that the rename stays within one
    // directory. Its random part keeps two writers of the same target from sharing a temporary
    // file.
    auto temp = map_path(hidden_sibling(path, random_hex8(), ".part"));
    if (!temp) co_return fail(std::move(temp.error()));
    auto job = [target = std::move(*target), temp = std::move(*temp), path, content = std::move(content),
                overwrite]() -> Result<WriteOutcome> {
        if (auto made = create_dirs(target.parent_path()); !made) return fail(std::move(made.error()));
        if (auto wrote = write_whole(temp, content); !wrote) return fail(std::move(wrote.error()));
        if (overwrite) {
            // `rename` replaces in one step: a reader opening the target finds the old content or
            // the new, not a part of either.
            if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno_text(errno));
            return WriteOutcome::done();
        }
        auto moved = rename_no_replace(temp, target);
        if (!moved) return fail(std::move(moved.error()));
        // The target was taken, so the temporary file is of no more use. An error in removing it
        // is ignored because the answer is already settled.
        if (!*moved) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            return WriteOutcome::exists(path);
        }
        return WriteOutcome::done();
    };
    co_return co_await on_pool(blocking_, std::move(job));
}

// The target's folder is not created here, unlike in `write_file`: a missing one fails with the
// system's text.
boost::asio::awaitable<Result<void>> LocalDir::rename(std::string from, std::string to) {
    auto source = map_path(from);
    if (!source) co_return fail(std::move(source.error()));
    auto target = map_path(to);
    if (!target) co_return fail(std::move(target.error()));
    auto job = [source = std::move(*source), target = std::move(*target), to]() -> Result<void> {
        auto moved = rename_no_replace(source, target);
        if (!moved) return fail(std::move(moved.error()));
        if (!*moved) return fail(fmt::format("'{}' already exists", to));
        return {};
    };
    co_return co_await on_pool(blocking_, std::move(job));
}

// A file that is not there is an error, and a link is removed itself, leaving what it points to.
boost::asio::awaitable<Result<void>> LocalDir::remove_file(std::string path) {
    auto file = map_path(path);
    if (!file) co_return fail(std::move(file.error()));
    auto job = [file = std::move(*file)]() -> Result<void> {
        // unlink refuses a directory, as it should here.
        if (::unlink(file.c_str()) != 0) return fail(errno_text(errno));
        return {};
    };
    co_return co_await on_pool(blocking_, std::move(job));
}

boost::asio::awaitable<Result<void>> LocalDir::make_dirs(std::string dir) {
    auto folder = map_path(dir);
    if (!folder) co_return fail(std::move(folder.error()));
    auto job = [folder = std::move(*folder)] { return create_dirs(folder); };
    co_return co_await on_pool(blocking_, std::move(job));
}

// Follows links, so a link whose target is gone gives false here while `stat_file` still finds it.
// A missing path is a plain false, not an error.
boost::asio::awaitable<Result<bool>> LocalDir::exists(std::string path) {
    auto file = map_path(path);
    if (!file) co_return fail(std::move(file.error()));
    auto job = [file = std::move(*file)]() -> Result<bool> {
        std::error_code ec;
        const bool found = fs::exists(file, ec);
        if (ec) return fail(ec.message());
        return found;
    };
    co_return co_await on_pool(blocking_, std::move(job));
}

boost::asio::awaitable<Result<std::optional<RemoteEntry>>> LocalDir::stat_file(std::string path) {
    auto file = map_path(path);
    if (!file) co_return fail(std::move(file.error()));
    // As the listing sees it (a link as itself), so that the two agree.
    auto job = [file = std::move(*file)]() -> Result<std::optional<RemoteEntry>> {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) {
            // ENOTDIR arises when a parent in the path is a file, as in "a.csv/x"; nothing can
            // exist there, so it means "none" just as ENOENT does.
            if (errno == ENOENT || errno == ENOTDIR) return std::optional<RemoteEntry>();
            return fail(errno_text(errno));
        }
        // A directory is answered as "none", so callers can take a found entry as something other
        // than a folder.
        if (S_ISDIR(st.st_mode)) return std::optional<RemoteEntry>();
        return std::optional<RemoteEntry>(RemoteEntry{file.filename().native(), static_cast<std::uint64_t>(st.st_size),
                                                      seconds_since_1970(st), false});
    };
    co_return co_await on_pool(blocking_, std::move(job));
}

// Jobs open and close their own files, so nothing is held between calls; the `co_return` makes
// this a coroutine as the interface asks.
boost::asio::awaitable<void> LocalDir::close() {
    co_return;
}

}  // namespace kelm::pipeline::remote_fs
