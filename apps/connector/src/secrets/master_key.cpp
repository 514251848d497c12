// Reading the master secret from its sources and deriving the key id and the
// two AES keys from it.
#include "secrets/master_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "core/hash.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"

namespace kelm::secrets {

// Turns the master secret into a short key id and three 32-byte keys, and keeps the result for the
// whole process. read_env picks the source, and from_secret trims and checks the text, then runs
// one HKDF extract followed by four expands, one per label. load wraps read_env: it logs the
// outcome and puts it in a single static cell, which master_key reads later. master_key therefore
// gives null until a load has succeeded. Failures travel back as Result values and are neither
// logged nor published here.
static_assert(kMasterKeySalt.size() == 23);
// A label edited to another length stops the build here. Three of the labels share the length 22,
// so swapping two of them still compiles; only the pinned derivation test notices that.
static_assert(kKeyIdInfo.size() == 16);
static_assert(kDataKeyInfo.size() == 22);
static_assert(kSecretsFileKeyInfo.size() == 22);
static_assert(kDigestKeyInfo.size() == 22);

namespace {

constexpr const char* kTooShort =
    "KELM_MASTER_KEY must be at least 16 characters (generate one with `kelm-loom secret keygen`)";

using core::hmac_sha256;

// Gives a view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A variable counts only when it is valid Unicode and holds more than white
// space.
std::optional<std::string> present(const EnvLookup& env, const char* name) {
    // A blank or malformed variable is treated like an unset one, so read_env goes on to the next
    // source instead of failing.
    auto v = env(name);
    if (!v || !core::is_valid_utf8(*v) || core::is_blank(*v)) return std::nullopt;
    return v;
}

// The whole file as text; errors carry the system's reason.
Result<std::string> read_key_file(const std::filesystem::path& path) {
    auto cannot_read = [&](std::string cause) {
        Error e(fmt::format("cannot read the master key file {}", path.string()));
        e.caused_by(std::move(cause));
        return fail(std::move(e));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cannot_read(std::system_category().message(errno));
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal that interrupts the read is no failure; the same read is tried again.
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            const int err = errno;
            ::close(fd);
            return cannot_read(std::system_category().message(err));
        }
        if (n == 0) break;
        // Appends by count, as the buffer has no terminator and may hold zero bytes.
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!core::is_valid_utf8(text)) {
        OPENSSL_cleanse(text.data(), text.size());
        return cannot_read("stream did not contain valid UTF-8");
    }
    return text;
}

Result<MasterKeyRef> key_from_file(const std::filesystem::path& path) {
    auto text = read_key_file(path);
    if (!text) return fail(std::move(text.error()));
    auto key = MasterKey::from_secret(*text);
    // Wiped before the result is looked at, so the failure path wipes it too. The key holds
    // derived bytes only and does not refer to this text.
    OPENSSL_cleanse(text->data(), text->size());
    if (!key) {
        Error e(fmt::format("master key file {}", path.string()));
        e.caused_by(key.error().chain());
        return fail(std::move(e));
    }
    return std::make_shared<const MasterKey>(std::move(*key));
}

// The process-wide cell: written once, then read without blocking.
struct KeyCell {
    std::once_flag once;
    // Turns true only after `key` is written, and neither changes again.
    std::atomic<bool> set{false};
    MasterKeyRef key;
};

KeyCell& cell() {
    static KeyCell c;
    return c;
}

}  // namespace

Aes256Key::Aes256Key(std::span<const std::uint8_t, 32> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Aes256Key::~Aes256Key() {
    // OPENSSL_cleanse rather than memset, since a compiler may drop a plain write to memory that
    // is about to die.
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

EnvLookup process_env() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        // Copied because getenv points into the environment, which a later setenv may change.
        return std::string(v);
    };
}

std::array<std::uint8_t, 32> hkdf_extract(std::string_view salt, std::string_view ikm) {
    // The salt is the HMAC key and the secret is the message; swapped, they would give different
    // keys.
    return hmac_sha256(as_bytes(salt), as_bytes(ikm));
}

std::vector<std::uint8_t> hkdf_expand(std::span<const std::uint8_t> prk, std::string_view info, std::size_t length) {
    // The block counter is one byte and starts at 1, so at most 255 blocks of 32 bytes (8160) can
    // be made.
    if (length > 255 * 32) std::abort();
    std::vector<std::uint8_t> out(length, 0);
    std::vector<std::uint8_t> block;
    std::array<std::uint8_t, 32> t{};
    std::size_t filled = 0;
    for (std::uint8_t counter = 1; filled < length; ++counter) {
        block.clear();
        // Each block hashes the previous block, the label and the counter; the first has no
        // previous block to add.
        if (counter > 1) block.insert(block.end(), t.begin(), t.end());
        block.insert(block.end(), info.begin(), info.end());
        block.push_back(counter);
        t = hmac_sha256(prk, block);
        // The last block is cut to fit: for length 42 the first round copies 32 bytes and the
        // second min(32, 10) = 10.
        const std::size_t n = std::min<std::size_t>(t.size(), length - filled);
        std::copy_n(t.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += n;
    }
    OPENSSL_cleanse(t.data(), t.size());
    return out;
}

Result<MasterKey> MasterKey::from_secret(std::string_view secret) {
    const std::string_view material = core::trim_unicode(secret);
    // Counts bytes after trimming, not characters: six three-byte characters make 18 and pass.
    if (material.size() < 16) return fail(kTooShort);
    auto prk = hkdf_extract(kMasterKeySalt, material);
    MasterKey key;
    // Four bytes become eight hex digits. The id has its own label, so it shares no output with
    // the keys even though it appears in logs.
    const auto id = hkdf_expand(prk, kKeyIdInfo, 4);
    key.key_id = core::hex_encode(std::span<const std::uint8_t>(id));
    auto data = hkdf_expand(prk, kDataKeyInfo, 32);
    // The key object takes its own copy, which is why the vectors are wiped separately below.
    key.data_key = Aes256Key(std::span<const std::uint8_t, 32>(data.data(), 32));
    auto file = hkdf_expand(prk, kSecretsFileKeyInfo, 32);
    key.secrets_file_key = Aes256Key(std::span<const std::uint8_t, 32>(file.data(), 32));
    auto digest = hkdf_expand(prk, kDigestKeyInfo, 32);
    key.digest_key = Aes256Key(std::span<const std::uint8_t, 32>(digest.data(), 32));
    OPENSSL_cleanse(prk.data(), prk.size());
    OPENSSL_cleanse(data.data(), data.size());
    OPENSSL_cleanse(file.data(), file.size());
    OPENSSL_cleanse(digest.data(), digest.size());
    return key;
}

std::array<std::uint8_t, 32> MasterKey::keyed_digest(std::string_view message) const {
    return hmac_sha256(digest_key.bytes(), as_bytes(message));
}

Result<MasterKeyRef> MasterKey::read_env() {
    return read_env(process_env());
}

Result<MasterKeyRef> MasterKey::read_env(const EnvLookup& env) {
    if (auto secret = present(env, "KELM_MASTER_KEY")) {
        auto key = from_secret(*secret);
        OPENSSL_cleanse(secret->data(), secret->size());
        if (!key) return fail(std::move(key.error()));
        return std::make_shared<const MasterKey>(std::move(*key));
    }
    // Returns whatever the file gives, errors included, so a broken file never falls through to
    // the credentials directory.
    if (auto file = present(env, "KELM_MASTER_KEY_FILE")) return key_from_file(std::filesystem::path(*file));
    if (auto dir = present(env, "CREDENTIALS_DIRECTORY")) {
        const auto path = std::filesystem::path(*dir) / "KELM_MASTER_KEY";
        // Only a missing file means no key: one the service cannot read
        // (no right to it, a link loop) fails as the named file would,
        // rather than have the service write its stores unsealed.
        // The entry itself: a link to nothing (a secret volume not mounted)
        // is there, and fails as the named file would.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return MasterKeyRef{};
        return key_from_file(path);
    }
    return MasterKeyRef{};
}

Result<MasterKeyRef> MasterKey::load() {
    return load(process_env());
}

Result<MasterKeyRef> MasterKey::load(const EnvLookup& env) {
    auto outcome = read_env(env);
    // Leaves before the log line and the cell, so a failed load does not use up the one
    // publication.
    if (!outcome) return outcome;
    const auto log = core::module_logger("kelm_loom::crypto");
    if (*outcome) {
        log->info("Encryption at rest enabled (AES-256-GCM, master key id {})", (*outcome)->key_id);
    } else {
        log->warn(
            "KELM_MASTER_KEY is not set: dead letters, event history, the push queue, job logs and stored history "
            "are written UNENCRYPTED, and the local secrets file is unavailable. Set KELM_MASTER_KEY (or an "
            "`KELM_MASTER_KEY` systemd credential) to encrypt them, or rely on full-disk encryption of the data "
            "directory (see docs: Security \u2192 Data protection).");
    }
    KeyCell& c = cell();
    // The first successful outcome wins, even a null one: after a load without a key, a later load
    // that finds one returns it to its caller but leaves the cell null.
    std::call_once(c.once, [&] {
        c.key = *outcome;
        c.set.store(true, std::memory_order_release);
    });
    return outcome;
}

MasterKeyRef master_key() {
    KeyCell& c = cell();
    // The acquire pairs with the release in load: whoever sees true also sees the finished `key`,
    // and can copy it without a lock.
    if (!c.set.load(std::memory_order_acquire)) return nullptr;
    return c.key;
}

}  // namespace kelm::secrets
