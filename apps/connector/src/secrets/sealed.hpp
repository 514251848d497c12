// Sealed values: how a text is kept at rest under the master key. A sealed
// value is "enc1:" + key id + ":" + unpadded base64 of nonce, AES-256-GCM
// ciphertext and tag, with the place it lives (its label) as associated data.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "secrets/master_key.hpp"

namespace kelm::db {
class Lock;
}

namespace kelm::secrets {

inline constexpr std::string_view kSealedPrefix = "enc1:";
// Marks a plain text that would otherwise read as sealed ("-" is never a
// key id, which is hex).
inline constexpr std::string_view kPlainMark = "enc1:-:";

// A plain text written without a master key into a column that may hold
// sealed values: one that starts like a sealed value is marked, so that it
// reads back as written and the store still opens. Other texts are kept.
std::string plain_column_text(std::string text);

// Why a stored value does not open.
struct SealError {
    enum class Kind { NoKey, WrongKey, Corrupt };
    Kind kind = Kind::Corrupt;
    // The key id found in the value (WrongKey only).
    std::string stored_key_id;

    static SealError no_key() { return {Kind::NoKey, {}}; }
    static SealError wrong_key(std::string id) { return {Kind::WrongKey, std::move(id)}; }
    static SealError corrupt() { return {Kind::Corrupt, {}}; }

    std::string message() const;
    Error to_error() const { return Error(message()); }
    bool operator==(const SealError&) const = default;
};

template <class T>
using SealResult = std::expected<T, SealError>;

// Seals with a fresh 12-byte nonce from the system's random source.
std::string seal_text(const Aes256Key& key, std::string_view key_id, std::string_view label,
                      std::string_view plaintext);

// The same with the caller's nonce, for reproducible vectors. A nonce must
// never be used twice under one key.
std::string seal_text_with_nonce(const Aes256Key& key, std::string_view key_id, std::string_view label,
                                 std::string_view plaintext, std::span<const std::uint8_t, 12> nonce);

// Opens a sealed value: Corrupt for anything malformed or failing the tag
// check, WrongKey when it names another key id.
SealResult<std::string> open_sealed_bytes(const Aes256Key& key, std::string_view key_id, std::string_view label,
                                          std::string_view stored);

// Reads a stored text: a text that is not sealed comes back as it is (moved,
// not copied), a marked plain text without its mark; a sealed one is opened
// with the data key and must be UTF-8.
SealResult<std::string> open_sealed_text(const MasterKey* key, std::string_view label, std::string stored);

// Seals, in batches of 500 rows each committed on its own, every non-null
// value of `table`.`column` that is not sealed yet, under the label
// "table.column"; returns the count sealed. Without a key it only checks that
// no value is sealed. Table and column are compiled-in identifiers.
Result<std::int64_t> seal_existing_rows(const MasterKey* key, const db::Lock& db, std::string_view table,
                                        std::string_view column);
Result<std::int64_t> seal_column_rows(const MasterKey* key, const db::Lock& db, std::string_view table,
                                      std::string_view column, std::string_view label);

}  // namespace kelm::secrets
