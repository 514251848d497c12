/*
 * Chooses the state directory, proves it writable, locks it against a second process and finds or
 * creates the API token kept in it. prepare_state_dir has to run before lock_state_dir, which
 * creates its lock file but no missing directory. System failures come back as errors with the
 * system's reason as the cause, except where a mount supports no locks: that is logged and the
 * caller goes on with an empty lock.
 */
#include "config/load/state_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"
#include "core/utf8.hpp"

namespace kelm::config {
namespace {

std::filesystem::path absolute_or_same(const std::filesystem::path& p) {
    // With the error_code overload a failure, such as a working directory that no longer exists,
    // does not throw; the path is then used as given.
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    return ec ? p : abs;
}

// Writes real bytes instead of just creating the file, because a full disk can allow the open and
// still refuse the data.
Result<void> write_test_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(std::strerror(errno));
    const char ok[] = {'o', 'k'};
    const ssize_t written = ::write(fd, ok, sizeof ok);
    // Saved before close, which may overwrite errno.
    const int write_errno = errno;
    const int closed = ::close(fd);
    if (written != static_cast<ssize_t>(sizeof ok)) {
        // A short write sets no errno, so it needs a text of its own.
        return fail(written < 0 ? std::strerror(write_errno) : std::string("short write"));
    }
    // Some file systems, network ones among them, report a failed write only at close.
    if (closed != 0) return fail(std::strerror(errno));
    return {};
}

Result<std::string> random_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked for, so the loop
    // goes on from where it stopped.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("cannot draw random bytes: {}", std::strerror(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    // Each of the 32 bytes becomes two hex digits, high half first: 0xa7 gives "a7".
    token.reserve(64);
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 0x0f];
    }
    return token;
}

}  // namespace

std::optional<std::string> env_override(const char* name) {
    const char* value = std::getenv(name);
    // The null test comes first because the other two read the string.
    if (value == nullptr || !core::is_valid_utf8(value) || core::is_blank(value)) return std::nullopt;
    return std::string(value);
}

std::filesystem::path resolve_state_dir(const std::optional<std::string>& configured,
                                        const std::filesystem::path& config_path) {
    std::filesystem::path chosen;
    if (auto env = env_override("KELM_DATA_DIR")) {
        chosen = *env;
    } else if (configured && !core::is_blank(*configured)) {
        chosen = *configured;
    } else {
        chosen = config_path.parent_path();
        if (chosen.empty()) chosen = ".";
    }
    return absolute_or_same(chosen);
}

std::string path_text_lossy(const std::filesystem::path& path) {
    return core::utf8_lossy(path.native());
}

Result<void> prepare_state_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Judged by the error code and not by the return value, which is also false when the directory
    // already exists.
    if (ec) {
        Error error(fmt::format("cannot create state directory {}", dir.string()));
        error.caused_by(ec.message());
        return fail(std::move(error));
    }
    // The process id keeps two services starting together from removing each other's probe.
    const auto probe = dir / fmt::format(".kelm-write-test-{}", ::getpid());
    if (auto written = write_test_file(probe); !written) {
        // The probe may exist even though the write failed. The outcome of this removal is
        // ignored, so the write error is what gets reported.
        std::filesystem::remove(probe, ec);
        Error error(
            fmt::format("state directory {} is not writable — set connector.data_dir / KELM_DATA_DIR to a "
                        "writable path (Docker: mount a volume at /data)",
                        dir.string()));
        error.caused_by(written.error().chain());
        return fail(std::move(error));
    }
    std::filesystem::remove(probe, ec);
    return {};
}

StateDirLock& StateDirLock::operator=(StateDirLock&& other) noexcept {
    if (this != &other) {
        // Closing the descriptor gives up the lock held so far, before the other one is taken
        // over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

StateDirLock::~StateDirLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<StateDirLock> lock_state_dir(const std::filesystem::path& dir) {
    const auto file = dir / kStateDirLockFileName;
    // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
    // lock after this process ends. O_NOFOLLOW makes a symbolic link in the file's place an error.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        Error error(fmt::format("cannot open the lock file {} of the state directory", file.string()));
        error.caused_by(std::strerror(errno));
        return fail(std::move(error));
    }
    // Owns the descriptor from here on, so every return below closes it except the one that hands
    // the lock out.
    StateDirLock held(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // LOCK_NB turns a lock held elsewhere into this error instead of a wait.
        if (errno == EWOULDBLOCK)
            return fail(fmt::format("state directory {} is in use by another kelm-loom process", dir.string()));
        // Some network and FUSE mounts take no locks at all: the service runs
        // there as it did before it took one.
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
            core::module_logger("kelm_loom")
                ->warn("state directory {} cannot be locked ({}): a second service on it is not stopped", dir.string(),
                       std::strerror(errno));
            return StateDirLock();
        }
        Error error(fmt::format("cannot lock the state directory {}", dir.string()));
        error.caused_by(std::strerror(errno));
        return fail(std::move(error));
    }
    // The lock file stays on disk after release. Deleting it could let two processes each lock a
    // different file under the same name.
    return held;
}

Result<std::string> ensure_api_token(const std::optional<std::string>& configured, const std::filesystem::path& dir) {
    // A configured token is not written to the file, so a token kept there comes back into use
    // once the setting is removed.
    if (configured && !core::is_blank(*configured)) return std::string(core::trim_unicode(*configured));
    const auto file = dir / kApiTokenFileName;
    // A file that does not read as text (missing, a directory, not UTF-8)
    // keeps no token, so a new one is made.
    if (auto kept = core::read_utf8_file(file.string())) {
        const std::string_view token = core::trim_unicode(*kept);
        // A file holding nothing but blanks falls through and is overwritten with a new token.
        if (!token.empty()) return std::string(token);
    }
    auto token = random_token();
    if (!token) return token;
    // Owner-only from the first byte: the file never exists with wider access.
    auto written =
        core::write_file_atomic(file, *token + "\n", core::AtomicWriteOptions{.backup = false, .mode = 0600});
    // A token that cannot be stored is not handed out, since the next start would issue a
    // different one.
    if (!written) {
        Error error(fmt::format("cannot persist API token to {}", file.string()));
        error.caused_by(written.error().chain());
        return fail(std::move(error));
    }
    // The log names the file and leaves out the token itself.
    core::module_logger("kelm_loom::config")
        ->info(
            "Generated API token on first run — read it from {} (send as `Authorization: Bearer "
            "<token>`)",
            file.string());
    return token;
}

}  // namespace kelm::config
