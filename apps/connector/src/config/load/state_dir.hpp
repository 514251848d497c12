// The state directory every stored file of the service lives in: choosing
// it, proving it writable at start-up, and the API token issued on the first
// start when none is configured.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace kelm::config {

inline constexpr const char* kApiTokenFileName = "api_token";

// The value of an override variable when it is set, valid UTF-8 and not
// blank (returned untrimmed); nothing otherwise.
std::optional<std::string> env_override(const char* name);

// KELM_DATA_DIR when it counts, else the configured directory when it is
// not blank (used as written), else the configuration file's directory
// ("." for a bare file name); made absolute against the working directory
// when that works.
std::filesystem::path resolve_state_dir(const std::optional<std::string>& configured,
                                        const std::filesystem::path& config_path);

// The path as UTF-8 text for the record: every ill-formed byte sequence
// (each maximal invalid subpart) becomes U+FFFD, the rest is kept as it is.
std::string path_text_lossy(const std::filesystem::path& path);

// Creates the directory with its parents and proves it writable with a
// short-lived ".kelm-write-test-{pid}" file.
Result<void> prepare_state_dir(const std::filesystem::path& dir);

inline constexpr const char* kStateDirLockFileName = ".kelm-loom.lock";

// One service at a time on a state directory: an exclusive lock on its
// ".kelm-loom.lock" file, held until the lock goes or the process ends (the
// system drops it however the process ends). A second service on the same
// directory stops before it opens a store, instead of running its recovery
// steps against the files the first is using.
class StateDirLock {
public:
    StateDirLock() = default;
    explicit StateDirLock(int fd) : fd_(fd) {}
    StateDirLock(StateDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    StateDirLock& operator=(StateDirLock&& other) noexcept;
    StateDirLock(const StateDirLock&) = delete;
    StateDirLock& operator=(const StateDirLock&) = delete;
    ~StateDirLock();

private:
    int fd_ = -1;
};

// The lock of a prepared directory, or "state directory {dir} is in use by
// another kelm-loom process" while another holds it.
Result<StateDirLock> lock_state_dir(const std::filesystem::path& dir);

// The configured token trimmed when it is not blank; else the token kept in
// "api_token" in `dir`; else a new random token, written there owner-only.
Result<std::string> ensure_api_token(const std::optional<std::string>& configured, const std::filesystem::path& dir);

}  // namespace kelm::config
