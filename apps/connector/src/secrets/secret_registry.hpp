// The registry of secret values the service has resolved or read, and the
// scrubbing of those values out of every text that is shown, logged or
// returned: each occurrence of a registered value becomes the mask word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelm::secrets {

// The one replacement masking uses, whatever it replaces.
inline constexpr std::string_view kMaskWord = "***";

// A set of distinct secret values behind a read-write lock.
//
// Values enter in two ways. A holder (a secret's name in the local file, a
// Vault cache key, the AppRole login) keeps exactly one current value: when
// the holder gets a new value or is released, its old value is dropped at
// once unless another holder or a plain registration still uses it. A plain
// registration has no owner that will say when the value is done with; it
// stays until it is unregistered.
//
// The registry is never emptied. When it is full and a new value comes, the
// plain registrations that no holder keeps give way, the one registered
// longest ago first, just enough to make room; values a holder keeps are
// never dropped, so the registry may pass its bound only when that many
// values are current.
class SecretRegistry {
public:
    // Shorter values would mask too much ordinary text.
    static constexpr std::size_t kMinValueBytes = 4;
    static constexpr std::size_t kDefaultBound = 2048;

    explicit SecretRegistry(std::size_t bound = kDefaultBound) : bound_(bound) {}
    SecretRegistry(const SecretRegistry&) = delete;
    SecretRegistry& operator=(const SecretRegistry&) = delete;

    // Plain registration; registering again refreshes the value's age.
    void add(std::string_view value);
    // Ends the plain registration; the value stays while a holder keeps it.
    void remove(std::string_view value);
    // Makes `value` the holder's current value (a value under 4 bytes only
    // ends the holder's previous one).
    void hold(std::string_view holder, std::string_view value);
    // The holder keeps nothing any more.
    void release(std::string_view holder);

    bool contains(std::string_view value) const;
    std::size_t size() const;

    // The text with every registered value replaced by the mask word, or
    // nothing when no value occurs in it (no allocation then). A value is
    // also found in its JSON string escaping, one and two levels deep, so a
    // secret inside JSON text carried in a JSON string is masked too.
    std::optional<std::string> scrub(std::string_view text) const;

private:
    struct Entry {
        std::size_t holders = 0;
        bool plain = false;
        // Sequence number of the last plain registration, refreshed under
        // the read lock.
        std::atomic<std::uint64_t> added{0};
    };

    void insert_locked(const std::string& value, bool plain);
    void unuse_locked(const std::string& value, bool plain_only);
    void make_room_locked();
    void add_patterns_locked(const std::string& value);
    void remove_patterns_locked(const std::string& value);
    bool may_hold_a_value_locked(std::string_view text) const;

    std::size_t bound_;
    mutable std::shared_mutex mutex_;
    std::map<std::string, Entry, std::less<>> values_;
    std::map<std::string, std::string, std::less<>> holders_;
    // Every form searched for, longest first, so that a value that contains
    // another registered value is masked whole.
    std::vector<std::string> patterns_;
    // How many forms begin with each four-byte prefix.
    std::unordered_map<std::uint32_t, std::size_t> prefixes_;
    std::atomic<std::uint64_t> sequence_{0};
};

// A value as it may stand in what is shown once it was put into a request
// or a document: as it is, JSON-escaped one and two levels deep, percent-
// encoded for a URL and escaped for XML; each form once, longest first. The
// registry masks every form of each value.
std::vector<std::string> shown_forms(std::string_view value);

// The process-wide registry, created empty on first use.
SecretRegistry& secret_registry();

// Plain registration and its end in the process-wide registry.
void register_secret_value(std::string_view value);
void unregister_secret_value(std::string_view value);
// Holder registration in the process-wide registry.
void hold_secret_value(std::string_view holder, std::string_view value);
void release_secret_value(std::string_view holder);

// The text scrubbed of every registered value; the text itself (moved, not
// copied) when nothing matched.
std::string redact_secret_values(std::string text);
// Every string inside the value scrubbed in place; member names are kept.
void redact_secret_values_in_json(nlohmann::json& value);
// For messages built from configuration readings: the message with every
// registered secret value masked.
std::string scrub_secrets(std::string_view message);

}  // namespace kelm::secrets
