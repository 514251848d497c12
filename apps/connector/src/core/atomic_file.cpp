// Atomic file replacement: exclusive temporary file, fsync, rename, fsync of
// the directory, with a backup of the content being replaced.
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <array>
#include <atomic>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/module_logger.hpp"
#include "core/text_file.hpp"

namespace kelm::core {

namespace {

std::string os_reason(int err) {
    return std::system_category().message(err);
}

Error step_failed(std::string_view step, const std::filesystem::path& file, int err) {
    Error e(fmt::format("could not {} '{}'", step, file.string()));
    e.caused_by(os_reason(err));
    return e;
}

class Fd {
public:
    Fd(FileOps& ops, int fd) : ops_(ops), fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ops_.close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the result; the destructor then does nothing.
    int close() {
        const int rc = ops_.close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    FileOps& ops_;
    int fd_;
};

bool write_all(FileOps& ops, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const long n = ops.write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

constexpr std::string_view kTemporaryMarker = ".tmp.";
constexpr std::size_t kRandomBytes = 8;

std::string random_suffix() {
    std::array<std::uint8_t, kRandomBytes> buf{};
    if (getrandom(buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size())) {
        // Without the kernel's randomness the process id and a counter still
        // keep names apart; O_EXCL catches the rest.
        static std::atomic<std::uint64_t> counter{0};
        const std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
        for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return hex_encode(std::span<const std::uint8_t>(buf));
}

void backup_existing(FileOps& ops, const std::filesystem::path& path, unsigned mode) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) == 0 || ec) return;
    // A file that cannot be read has nothing to back up.
    const auto old = read_file_bytes(path.string());
    if (!old || old->empty()) return;
    const std::string& content = *old;
    bool is_json = false;
    try {
        is_json = nlohmann::json::accept(content);
    } catch (...) {
        is_json = false;
    }
    std::filesystem::path backup = path;
    backup += is_json ? ".bak" : ".corruptbak";
    // Never wider than the file it copies, which the umask narrowed when it
    // was made (an older backup may carry wider permissions, and a change of
    // mode does not pass through the umask).
    struct stat copied {};
    if (::stat(path.c_str(), &copied) != 0) return;
    const auto allowed = static_cast<mode_t>(mode & copied.st_mode & 0777u);
    Fd fd(ops, ops.open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, allowed));
    if (fd.get() < 0) return;
    (void)::fchmod(fd.get(), allowed);
    (void)write_all(ops, fd.get(), content);
}

}  // namespace

int FileOps::open(const char* path, int flags, unsigned mode) {
    return ::open(path, flags, static_cast<mode_t>(mode));
}
long FileOps::write(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
}
int FileOps::fsync(int fd) {
    return ::fsync(fd);
}
int FileOps::close(int fd) {
    return ::close(fd);
}
int FileOps::rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int FileOps::unlink(const char* path) {
    return ::unlink(path);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, AtomicWriteOptions options) {
    FileOps system_ops;
    FileOps& ops = options.ops ? *options.ops : system_ops;
    if (options.backup) backup_existing(ops, path, options.mode);

    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    // Never wider than the file it replaces: a file its operator narrowed
    // (a flow document with credentials in it, made owner-only) stays so.
    unsigned mode = options.mode;
    struct stat replaced {};
    if (::stat(path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) mode &= replaced.st_mode & 0777u;

    std::filesystem::path tmp;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 16; ++attempt) {
        tmp = dir / (path.filename().string() + std::string(kTemporaryMarker) + random_suffix());
        raw_fd = ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (raw_fd >= 0 || errno != EEXIST) break;
    }
    if (raw_fd < 0) return fail(step_failed("create a temporary file for", path, errno));
    Fd fd(ops, raw_fd);

    auto abandon = [&](std::string_view step, const std::filesystem::path& file, int err) {
        ops.unlink(tmp.c_str());
        return fail(step_failed(step, file, err));
    };

    if (!write_all(ops, fd.get(), bytes)) return abandon("write", tmp, errno);
    if (ops.fsync(fd.get()) != 0) return abandon("sync", tmp, errno);
    if (fd.close() != 0) return abandon("close", tmp, errno);
    if (ops.rename(tmp.c_str(), path.c_str()) != 0) return abandon("replace", path, errno);

    // The rename itself is durable only once the directory is synced. Past
    // the rename the new content is in place, and a caller told of a failure
    // would undo what readers already see (some network and FUSE mounts
    // refuse to sync a directory at all), so only a warning says so.
    Fd dir_fd(ops, ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    const char* step = dir_fd.get() < 0 ? "open" : ops.fsync(dir_fd.get()) != 0 ? "sync" : nullptr;
    if (step != nullptr) {
        const int err = errno;
        module_logger("kelm_loom::storage")
            ->warn("{} is replaced, but its folder could not be synced ({} {}: {})", path.string(), step,
                   dir.string(), os_reason(err));
    }
    return {};
}

Result<void> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                                   FileOps* ops_given) {
    FileOps system_ops;
    FileOps& ops = ops_given ? *ops_given : system_ops;
    const int raw_fd = ops.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw_fd < 0) return fail(os_reason(errno));
    Fd fd(ops, raw_fd);
    auto abandon = [&](int err) {
        ops.unlink(path.c_str());
        return fail(os_reason(err));
    };
    if (::fchmod(fd.get(), mode) != 0) return abandon(errno);
    if (!write_all(ops, fd.get(), bytes)) return abandon(errno);
    if (ops.fsync(fd.get()) != 0) return abandon(errno);
    if (fd.close() != 0) return abandon(errno);
    return {};
}

std::optional<std::string_view> atomic_write_target(std::string_view file_name) {
    constexpr std::size_t kSuffix = kTemporaryMarker.size() + 2 * kRandomBytes;
    if (file_name.size() <= kSuffix) return std::nullopt;
    const std::string_view suffix = file_name.substr(file_name.size() - kSuffix);
    if (!suffix.starts_with(kTemporaryMarker)) return std::nullopt;
    for (const char c : suffix.substr(kTemporaryMarker.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return file_name.substr(0, file_name.size() - kSuffix);
}

}  // namespace kelm::core
