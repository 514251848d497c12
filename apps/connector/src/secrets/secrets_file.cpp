// Reading, sealing and atomically replacing the local secrets file, with a
// cache that is refreshed when the file changes under it.
#include "secrets/secrets_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <iterator>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/instant.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "core/record.hpp"
#include "secrets/local_secret_records.hpp"
#include "secrets/sealed.hpp"

namespace kelm::secrets {

namespace {

using Entry = LocalEntry;
using SecretMap = std::map<std::string, Entry, std::less<>>;

// What identifies one version of the file. Every write replaces the file by
// renaming a new one over it, so the inode changes even when two writes fall
// within one tick of the file system's clock.
struct FileState {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileState& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileState state_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

std::string os_reason(int err) {
    return std::system_category().message(err);
}

// Anything malformed makes the whole file corrupt.
Result<SecretMap> parse_local_doc(std::string_view text) {
    auto doc = core::read_json_text<LocalDoc>(text);
    if (!doc) return fail(std::move(doc.error()));
    return SecretMap(std::make_move_iterator(doc->secrets.begin()), std::make_move_iterator(doc->secrets.end()));
}

std::string write_local_doc(const SecretMap& secrets) {
    std::string out = "{\"secrets\":{";
    bool first = true;
    for (const auto& [name, entry] : secrets) {
        if (!first) out += ',';
        first = false;
        core::append_json_string(out, name);
        out += ":{\"value\":";
        core::append_json_string(out, entry.value);
        out += ",\"updated_at\":";
        core::append_json_string(out, entry.updated_at);
        out += '}';
    }
    out += "}}";
    return out;
}

}  // namespace

struct SecretStore::Cache {
    std::optional<std::chrono::steady_clock::time_point> last_check;
    SecretMap secrets;
    std::optional<FileState> file_state;
    bool loaded = false;
};

bool is_valid_secret_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '/') return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '/' || c == '_';
        if (!ok) return false;
    }
    return true;
}

SecretStore::SecretStore(std::filesystem::path path, MasterKeyRef key, SecretStoreOptions options)
    : path_(std::move(path)), key_(std::move(key)), options_(std::move(options)), cache_(std::make_unique<Cache>()) {}

SecretStore::~SecretStore() = default;

std::chrono::steady_clock::time_point SecretStore::now() const {
    return options_.monotonic_now ? options_.monotonic_now() : std::chrono::steady_clock::now();
}

SecretResult<void> SecretStore::reload(bool before_write) {
    Cache& cache = *cache_;
    const auto t = now();
    // A write replaces the whole file with the map it holds, so it always
    // looks at the file first: within the second it would write a change
    // another process (the secret command) made moments before out again.
    if (!before_write && cache.loaded && cache.last_check && t >= *cache.last_check &&
        t - *cache.last_check < std::chrono::seconds(1)) {
        return {};
    }
    // A failure puts last_check back, so that the next operation reads the
    // file again: within the second it would trust the old map, and a put
    // would write it over the file that failed to load.
    const auto previous_check = cache.last_check;
    cache.last_check = t;

    const std::string shown = path_.string();
    auto refused = [&](std::string message) {
        cache.last_check = previous_check;
        return std::unexpected(SecretError::other(std::move(message)));
    };
    auto failed = [&](std::string reason) { return refused(fmt::format("{}: {}", shown, reason)); };

    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT) return failed(os_reason(errno));
        if (cache.loaded && !cache.file_state) return {};
    } else if (cache.loaded && cache.file_state && *cache.file_state == state_of(st)) {
        return {};
    }

    // Read through one descriptor so the state recorded is that of the bytes
    // read, even if another process replaces the file meanwhile.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return failed(os_reason(errno));
        cache.secrets.clear();
        cache.file_state.reset();
        cache.loaded = true;
        return {};
    }
    std::string text;
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    char buf[8192];
    while (err == 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (err != 0) return failed(os_reason(err));
    if (!core::is_valid_utf8(text)) return failed("stream did not contain valid UTF-8");

    if (!key_) return failed(SealError::no_key().message());
    auto plain = open_sealed_bytes(key_->secrets_file_key, key_->key_id, kSecretsFileLabel, core::trim_unicode(text));
    if (!plain) return failed(plain.error().message());
    auto secrets = parse_local_doc(*plain);
    if (!secrets) return refused(fmt::format("{} is corrupt", shown));

    if (options_.hooks.register_value) {
        for (const auto& [name, entry] : *secrets) options_.hooks.register_value(entry.value);
    }
    cache.secrets = std::move(*secrets);
    cache.file_state = state_of(st);
    cache.loaded = true;
    return {};
}

SecretResult<void> SecretStore::write(const Cache& next) const {
    if (!key_) return std::unexpected(SecretError::no_master_key());
    const std::string sealed =
        seal_text(key_->secrets_file_key, key_->key_id, kSecretsFileLabel, write_local_doc(next.secrets));
    // A uniquely named temporary file: two writers never share one, so
    // neither can rename the other's half-written file into place.
    auto written = core::write_file_atomic(path_, sealed, {.backup = false, .mode = 0600});
    if (!written) {
        return std::unexpected(SecretError::other(fmt::format("{}: {}", path_.string(), written.error().chain())));
    }
    return {};
}

void SecretStore::refresh_file_state() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        cache_->file_state = state_of(st);
    } else {
        cache_->file_state.reset();
    }
}

namespace {

// Held across a writer's look at the file and its rename, in this process
// and in the offline secret command alike: without it two writers could
// each copy the map the other is replacing, and one's secret be lost. A
// lock file that cannot be opened leaves the write to fail on its own.
class WriterLock {
public:
    explicit WriterLock(const std::filesystem::path& file) {
        const std::string path = file.string() + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~WriterLock() {
        if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

SecretResult<bool> put_local_secret(SecretStore& store, std::string_view name, std::string_view value) {
    if (!is_valid_secret_name(name)) {
        return std::unexpected(SecretError::invalid(
            fmt::format("secret name '{}' is invalid: use letters, digits and _ . - / (at most 128)", name)));
    }
    if (value.empty() || value.size() > kMaxSecretValueBytes) {
        return std::unexpected(SecretError::invalid("a secret value must be 1..=65536 bytes"));
    }
    // The file is JSON text: bytes that are not UTF-8 would make it unreadable.
    if (!core::is_valid_utf8(value)) return std::unexpected(SecretError::invalid("a secret value must be UTF-8 text"));
    if (!store.key_) return std::unexpected(SecretError::no_master_key());

    std::lock_guard lock(store.mu_);
    const WriterLock writer(store.path_);
    if (auto r = store.reload(true); !r) return std::unexpected(r.error());
    SecretStore::Cache next;
    next.secrets = store.cache_->secrets;
    std::optional<std::string> previous;
    if (auto it = next.secrets.find(name); it != next.secrets.end()) previous = it->second.value;
    next.secrets.insert_or_assign(std::string(name),
                                  Entry{std::string(value), core::format_rfc3339_seconds(core::Instant::now())});
    if (auto r = store.write(next); !r) return std::unexpected(r.error());

    const auto& hooks = store.options_.hooks;
    if (hooks.register_value) hooks.register_value(value);
    if (previous && *previous != value && hooks.unregister_value) hooks.unregister_value(*previous);
    store.cache_->secrets = std::move(next.secrets);
    store.refresh_file_state();
    store.cache_->last_check = store.now();
    return previous.has_value();
}

SecretResult<bool> SecretStore::remove(std::string_view name) {
    std::lock_guard lock(mu_);
    const WriterLock writer(path_);
    if (auto r = reload(true); !r) return std::unexpected(r.error());
    auto it = cache_->secrets.find(name);
    if (it == cache_->secrets.end()) return false;
    Cache next;
    next.secrets = cache_->secrets;
    next.secrets.erase(std::string(name));
    if (auto r = write(next); !r) return std::unexpected(r.error());
    if (options_.hooks.unregister_value) options_.hooks.unregister_value(it->second.value);
    cache_->secrets = std::move(next.secrets);
    refresh_file_state();
    return true;
}

SecretResult<std::optional<std::string>> SecretStore::get(std::string_view name) {
    std::lock_guard lock(mu_);
    if (auto r = reload(); !r) return std::unexpected(r.error());
    auto it = cache_->secrets.find(name);
    if (it == cache_->secrets.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second.value);
}

SecretResult<std::vector<SecretListing>> SecretStore::list() {
    std::lock_guard lock(mu_);
    if (auto r = reload(); !r) return std::unexpected(r.error());
    std::vector<SecretListing> out;
    out.reserve(cache_->secrets.size());
    for (const auto& [name, entry] : cache_->secrets) out.push_back({name, entry.updated_at});
    return out;
}

}  // namespace kelm::secrets
