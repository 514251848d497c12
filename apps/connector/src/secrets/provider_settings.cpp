// The record layer's templates need the complete JSON type before any
// record header.
#include <nlohmann/json.hpp>

#include "secrets/provider_settings.hpp"

#include <algorithm>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/hash.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"

namespace kelm::secrets {
namespace {

// Checks the secrets configuration and builds from it a provider set with its cache and
// fingerprint. SecretProviders::from_config runs the path: check_vault validates the Vault section
// and loads its CA certificates, provider_order parses the lookup order, and the settings are then
// hashed into one fingerprint. The first problem ends the work with an error naming the setting.
// No provider is created here; attach puts them in afterwards and provider hands them out.
// SecretCache takes the current time from its caller and guards its map with a mutex.
bool blank(const std::optional<std::string>& v) {
    return !v || core::is_blank(*v);
}

// Every certificate of a PEM text, DER-encoded; none when the text holds no
// certificate or anything that fails to parse.
std::optional<std::vector<std::string>> parse_pem_certificates(const std::string& pem) {
    // The BIO reads straight from the string without copying it, so `pem` must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return std::nullopt;
    std::vector<std::string> out;
    // Errors left in this thread's queue by earlier OpenSSL calls would otherwise be mistaken for
    // a damaged certificate at the end.
    ERR_clear_error();
    while (true) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        // Given a null pointer, i2d_X509 allocates the buffer itself, so it is released with
        // OPENSSL_free after the copy.
        unsigned char* der = nullptr;
        const int len = i2d_X509(cert, &der);
        X509_free(cert);
        if (len <= 0) return std::nullopt;
        out.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
    }
    // Running out of certificates ends with "no start line"; any other
    // failure means a damaged certificate.
    const unsigned long err = ERR_peek_last_error();
    const bool clean_end = err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
    ERR_clear_error();
    if (!clean_end || out.empty()) return std::nullopt;
    return out;
}

Result<std::vector<std::string>> read_ca_certificates(const std::string& path) {
    const auto text = core::read_file_bytes(path);
    if (!text) return fail(Error("secrets.vault.ca_cert " + path).caused_by(text.error().message));
    auto certs = parse_pem_certificates(*text);
    if (!certs) return fail("secrets.vault.ca_cert is not valid PEM");
    return std::move(*certs);
}

Result<VaultSettings> check_vault(const VaultConfig& v) {
    VaultSettings out;
    // A view into the configuration; only the cleaned address is copied, further down.
    std::string_view addr = core::trim_unicode(v.addr);
    if (addr.empty()) return fail("secrets.vault.addr is required");
    while (!addr.empty() && addr.back() == '/') addr.remove_suffix(1);
    if (!addr.starts_with("http://") && !addr.starts_with("https://"))
        return fail("secrets.vault.addr must be an http(s) URL");
    out.addr = std::string(addr);

    const bool has_token = !blank(v.token);
    const bool has_token_file = !blank(v.token_file);
    // AppRole comes first: with a role id set, a token beside it does not change the login, and a
    // missing secret id is an error rather than a reason to use the token.
    if (v.role_id && !core::is_blank(*v.role_id)) {
        if (blank(v.secret_id)) return fail("secrets.vault.role_id needs secrets.vault.secret_id");
        out.login = VaultLogin::approle;
        out.role_id = v.role_id;
    } else if (has_token || has_token_file) {
        // A blank role_id beside a usable token counts as token login.
        out.login = has_token ? VaultLogin::token : VaultLogin::token_file;
    } else {
        return fail("secrets.vault needs `token` / `token_file`, or `role_id` + `secret_id` (AppRole)");
    }

    if (v.ca_cert && !core::is_blank(*v.ca_cert)) {
        // Read once, here; the settings then carry the certificates themselves, not the path.
        auto certs = read_ca_certificates(*v.ca_cert);
        if (!certs) return fail(std::move(certs.error()));
        out.ca_certs = std::move(*certs);
    }

    out.namespace_ = v.namespace_;
    out.mount = v.mount;
    out.prefix = v.prefix;
    // Credentials are copied as configured, even those the chosen login does not use; `login`
    // tells which ones count.
    out.token = v.token;
    out.token_file = v.token_file;
    out.secret_id = v.secret_id;
    out.approle_mount = v.approle_mount;
    out.timeout_secs = v.timeout_secs;
    return out;
}

Result<std::vector<SecretProviderKind>> provider_order(const std::vector<std::string>& order) {
    // An empty list means local before vault, whether or not a Vault section exists.
    if (order.empty()) return std::vector<SecretProviderKind>{SecretProviderKind::local, SecretProviderKind::vault};
    std::vector<SecretProviderKind> out;
    for (const auto& entry : order) {
        // " Vault " counts as "vault"; an error message shows the word in this trimmed, lower-case
        // form. Repeated entries are kept.
        const std::string word = core::ascii_lower(core::trim_unicode(entry));
        if (word == "local")
            out.push_back(SecretProviderKind::local);
        else if (word == "vault")
            out.push_back(SecretProviderKind::vault);
        else
            return fail("secrets.order: unknown provider '" + word + "' (local or vault)");
    }
    return out;
}

// An unset value is written as null, so it stays distinct from an empty string.
void write_optional(core::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v)
        w.string(*v);
    else
        w.null();
}

}  // namespace

// The TTL is capped at 100 years of 366 days, 3162240000 seconds. Without the cap a huge setting
// could turn negative in the cast or overflow when added to the current time.
SecretCache::SecretCache(std::uint64_t ttl_secs)
    : ttl_(static_cast<std::int64_t>(std::min<std::uint64_t>(ttl_secs, std::uint64_t{100} * 366 * 86400))) {}

std::optional<std::string> SecretCache::lookup(const std::string& key, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    // The expiry instant itself is already too late: with a TTL of 300, an entry stored at 0 is
    // gone at 300. An expired entry is only ignored here; store is what removes it.
    if (it == entries_.end() || now >= it->second.expires) return std::nullopt;
    return it->second.value;
}

void SecretCache::store(const std::string& key, std::string value, Clock::time_point now) {
    // A TTL of zero turns the cache off: nothing is kept, so every lookup misses.
    if (ttl_.count() == 0) return;
    std::lock_guard lock(mutex_);
    // Sweeps only once the map has grown past the threshold, sparing small caches a full scan on
    // each store. Only expired entries go, so live ones may keep the map above it.
    if (entries_.size() > kPurgeAbove) std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
    entries_.insert_or_assign(key, Entry{std::move(value), now + ttl_});
}

// Counts expired entries that have not been swept yet as well.
std::size_t SecretCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Writes the settings in a fixed key order, so equal settings give equal text. A setting left out
// here could change without changing the fingerprint. Token and secret id appear in clear, and
// from_config uses the text only as hash input.
std::string secrets_fingerprint_text(const SecretsConfig& config) {
    std::string out;
    core::JsonWriter w(out);
    w.begin_object();
    w.key("cache_ttl_secs");
    // Unset is written as null, not as the default, so an unset TTL and an explicit 300 give
    // different fingerprints.
    if (config.cache_ttl_secs)
        w.u64(*config.cache_ttl_secs);
    else
        w.null();
    w.key("order");
    w.begin_array();
    for (const auto& entry : config.order) w.string(entry);
    w.end_array();
    w.key("vault");
    if (!config.vault) {
        w.null();
    } else {
        const VaultConfig& v = *config.vault;
        w.begin_object();
        w.key("addr");
        w.string(v.addr);
        write_optional(w, "namespace", v.namespace_);
        w.key("mount");
        w.string(v.mount);
        write_optional(w, "prefix", v.prefix);
        write_optional(w, "token", v.token);
        write_optional(w, "token_file", v.token_file);
        write_optional(w, "role_id", v.role_id);
        write_optional(w, "secret_id", v.secret_id);
        w.key("approle_mount");
        w.string(v.approle_mount);
        write_optional(w, "ca_cert", v.ca_cert);
        w.key("timeout_secs");
        w.u64(v.timeout_secs);
        w.end_object();
    }
    w.end_object();
    return out;
}

Result<SecretProviders> SecretProviders::from_config(const SecretsConfig& config, const std::filesystem::path& data_dir,
                                                     std::shared_ptr<const MasterKeyHandle> master_key) {
    SecretProviders set;
    if (config.vault) {
        auto vault = check_vault(*config.vault);
        if (!vault) return fail(std::move(vault.error()));
        set.vault_ = std::move(*vault);
    }
    auto order = provider_order(config.order);
    if (!order) return fail(std::move(order.error()));
    set.order_ = std::move(*order);

    std::string digest_input = secrets_fingerprint_text(config);
    digest_input += data_dir.string();
    // Another master key makes another fingerprint; "-" marks that there is none.
    digest_input += master_key ? master_key->key_id() : std::string("-");
    // The CA file is named by its path, but what it trusts is its contents:
    // a file rotated in place must make a new set, or a reload kept trusting
    // the old CA until a restart.
    if (set.vault_)
        for (const auto& der : set.vault_->ca_certs) digest_input += "\n" + core::sha256_hex(der);
    set.fingerprint_ = core::sha256_hex(digest_input);

    set.local_store_path_ = data_dir / "secrets.enc";
    set.cache_ttl_secs_ = config.cache_ttl_secs.value_or(300);
    // Moved only now, because the fingerprint above still needed its key id.
    set.master_key_ = std::move(master_key);
    set.cache_ = std::make_unique<SecretCache>(set.cache_ttl_secs_);
    return set;
}

// Takes ownership and destroys any provider attached earlier for the same kind.
void SecretProviders::attach(SecretProviderKind kind, std::unique_ptr<SecretProvider> provider) {
    (kind == SecretProviderKind::local ? local_ : vault_provider_) = std::move(provider);
}

// The set keeps ownership. The pointer is null until a provider of that kind is attached, and ends
// with its replacement or with the set.
SecretProvider* SecretProviders::provider(SecretProviderKind kind) const {
    return kind == SecretProviderKind::local ? local_.get() : vault_provider_.get();
}

}  // namespace kelm::secrets
