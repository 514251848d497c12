#include "release/git/run_git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"

extern char** environ;

namespace kelm::release::git {
namespace {

using Clock = std::chrono::steady_clock;

// Time git gets to remove its lock files after SIGTERM before SIGKILL.
constexpr std::chrono::seconds kGitStopGrace{5};

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The service's own repository settings, which would redirect git, and the
// secrets it reads from its environment, which git and the repository's
// hooks have no use for.
bool removed_from_env(std::string_view entry) {
    for (std::string_view name : {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_TERMINAL_PROMPT=",
                                  "KELM_MASTER_KEY=", "KELM_API_TOKEN=", "KELM_LOOM_TOKEN=", "KELM_SECRET_VALUE="})
        if (entry.starts_with(name)) return true;
    return false;
}

std::vector<std::string> git_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (!removed_from_env(*e)) env.emplace_back(*e);
    env.emplace_back("GIT_TERMINAL_PROMPT=0");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Takes what is waiting in a pipe without blocking on writers that stay.
void read_what_is_there(int fd, std::string& into) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
}

// Reads both pipes until they close, git itself has ended or `deadline`
// passes; false on time-out. A job a hook left running in the background
// keeps the pipes open but has no say in git's result.
bool drain(std::array<pollfd, 3>& fds, std::array<std::string*, 2> into, Clock::time_point deadline) {
    char buffer[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) return true;
        if (fds[2].fd >= 0 && (fds[2].revents & POLLIN) != 0) {
            for (std::size_t i = 0; i < into.size(); ++i)
                if (fds[i].fd >= 0) read_what_is_there(fds[i].fd, *into[i]);
            return true;
        }
        for (std::size_t i = 0; i < into.size(); ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
            }
        }
    }
    return true;
}

std::string timeout_text(std::chrono::milliseconds timeout) {
    if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + "s";
    return std::to_string(timeout.count()) + "ms";
}

}  // namespace

Result<std::string> run_git(const std::filesystem::path& repo, std::string_view label,
                            std::span<const std::string> args, std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{"git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = git_environment();
    auto argv_ptrs = pointers(argv);
    auto env_ptrs = pointers(env);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(std::string("cannot run git: ") + std::strerror(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(std::string("cannot run git: ") + std::strerror(errno));
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    // The service's sockets and files are none of git's or its hooks'
    // business, and a hook's leftover job holding the listen socket would
    // keep the next start from binding its port.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that the time-out reaches the hooks git starts.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "git", &actions, &attr, argv_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned == ENOENT) return fail("git is not installed or not on PATH");
    if (spawned != 0) return fail(std::string("cannot run git: ") + std::strerror(spawned));
    out_write.reset();
    err_write.reset();

    std::string out;
    std::string err;
    // Without a process descriptor (an old kernel) the pipes alone tell.
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::array<pollfd, 3> fds{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0},
                              pollfd{exited.get(), POLLIN, 0}};
    const bool finished = drain(fds, {&out, &err}, Clock::now() + timeout);
    if (!finished) {
        // SIGTERM first: git removes its index.lock on it, which a SIGKILL
        // would leave behind to refuse every later commit.
        ::kill(-pid, SIGTERM);
        drain(fds, {&out, &err}, Clock::now() + kGitStopGrace);
        ::kill(-pid, SIGKILL);
    }
    int status = 0;
    pid_t waited = -1;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (!finished) return fail("git " + std::string(label) + " failed: timed out after " + timeout_text(timeout));
    // Without its exit status the command's success is unknown.
    if (waited != pid) return fail(std::string("cannot run git: ") + std::strerror(errno));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string text(core::trim_unicode(core::utf8_lossy(err)));
        return fail("git " + std::string(label) + " failed: " + (text.empty() ? std::string("no output") : text));
    }
    return core::utf8_lossy(out);
}

}  // namespace kelm::release::git
