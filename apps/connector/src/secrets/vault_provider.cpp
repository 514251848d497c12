#include "secrets/vault_provider.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "core/steady_after.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"

namespace kelm::secrets {
namespace {

std::string_view trim_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

bool present(const std::optional<std::string>& v) {
    return v && !v->empty();
}

// The text of a field: a string as it is, anything else as compact JSON.
std::string field_text(const nlohmann::json& v) {
    return v.is_string() ? v.get<std::string>() : core::to_json_text(v);
}

Result<std::string> read_token_file(const std::string& path) {
    const auto text = core::read_file_bytes(path);
    if (!text) return fail(secret_other("vault token_file " + path + ": " + text.error().message));
    const std::string_view trimmed = core::trim_unicode(*text);
    if (trimmed.empty()) return fail(secret_other("vault token_file " + path + " is empty"));
    return std::string(trimmed);
}

}  // namespace

std::string encode_path_segment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::chrono::seconds token_renew_delay(const nlohmann::json& lease_duration) {
    // Only a positive whole number counts; 1.5, 0, -1 and "60" do not.
    if (lease_duration.is_number_unsigned() || lease_duration.is_number_integer()) {
        // The server's number is capped at a year, so that neither the
        // four fifths nor the renewal time point can overflow.
        constexpr std::int64_t kLongestLease = 365LL * 24 * 3600;
        const auto secs = lease_duration.is_number_unsigned()
                              ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                    lease_duration.get<std::uint64_t>(), kLongestLease))
                              : std::min(lease_duration.get<std::int64_t>(), kLongestLease);
        if (secs > 0) return std::chrono::seconds(std::max<std::int64_t>(secs * 4 / 5, 1));
    }
    return std::chrono::seconds(3600);
}

VaultClient::VaultClient(VaultSettings settings, SecretRegistrar registrar, std::function<Clock::time_point()> now)
    : settings_(std::move(settings)), registrar_(std::move(registrar)), now_(std::move(now)) {}

std::string VaultClient::secret_url(std::string_view name) const {
    const std::string_view prefix = settings_.prefix ? trim_slashes(*settings_.prefix) : std::string_view();
    const std::string raw = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
    std::string path;
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find('/', start);
        if (end == std::string::npos) end = raw.size();
        if (end > start) {
            if (!path.empty()) path += '/';
            path += encode_path_segment(std::string_view(raw).substr(start, end - start));
        }
        start = end + 1;
    }
    return settings_.addr + "/v1/" + std::string(trim_slashes(settings_.mount)) + "/data/" + path;
}

Result<net::HttpClientRef> VaultClient::new_client() const {
    net::HttpClientOptions options;
    options.request_timeout = core::held_seconds(settings_.timeout_secs);
    options.follow_redirects = false;
    options.extra_roots_der = settings_.ca_certs;
    auto client = net::HttpClient::build(std::move(options));
    if (!client) return fail(secret_other("vault client: " + client.error().chain()));
    return client;
}

std::vector<std::pair<std::string, std::string>> VaultClient::namespace_header() const {
    if (!present(settings_.namespace_)) return {};
    return {{"X-Vault-Namespace", *settings_.namespace_}};
}

Result<std::string> VaultClient::approle_login(const net::HttpClient& client) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = settings_.addr + "/v1/auth/" + std::string(trim_slashes(settings_.approle_mount)) + "/login";
    request.headers = namespace_header();
    request.headers.emplace_back("Content-Type", "application/json");
    nlohmann::json body = nlohmann::json::object();
    body["role_id"] = settings_.role_id.value_or("");
    body["secret_id"] = settings_.secret_id.value_or("");
    request.body = core::to_json_text(body);
    request.max_body_bytes = kVaultAnswerMaxBytes;

    const net::HttpOutcome outcome = net::oversized_answer_as_empty(client.send(request));
    if (!outcome.response)
        return fail(
            secret_other("vault AppRole login failed: " + std::string(net::transport_failure_text(outcome.failure))));
    const net::HttpResponse& response = *outcome.response;
    if (response.status < 200 || response.status > 299)
        return fail(secret_other("vault AppRole login refused (HTTP " + net::status_text(response.status) +
                                 "): check role_id / secret_id"));
    auto reply = core::parse_json_text(response.body);
    if (!reply) return fail(secret_other("vault AppRole login: unreadable response"));
    const nlohmann::json* auth = reply->is_object() && reply->contains("auth") ? &(*reply)["auth"] : nullptr;
    const nlohmann::json* token =
        auth && auth->is_object() && auth->contains("client_token") ? &(*auth)["client_token"] : nullptr;
    if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty())
        return fail(secret_other("vault AppRole login returned no client_token"));
    std::string client_token = token->get<std::string>();
    if (registrar_) registrar_("vault token " + settings_.addr, client_token);

    const nlohmann::json lease = auth->contains("lease_duration") ? (*auth)["lease_duration"] : nlohmann::json();
    held_ = HeldToken{client_token, now_() + token_renew_delay(lease)};
    return client_token;
}

Result<std::string> VaultClient::token(const net::HttpClient& client, bool force) {
    if (settings_.token) {
        const std::string_view t = core::trim_unicode(*settings_.token);
        if (!t.empty()) return std::string(t);
    }
    if (settings_.token_file && !core::is_blank(*settings_.token_file)) return read_token_file(*settings_.token_file);

    std::lock_guard lock(token_mutex_);
    if (!force && held_ && now_() < held_->renew_at) return held_->token;
    // A failed login leaves the held token as it was.
    return approle_login(client);
}

Result<std::string> VaultClient::read(const SecretRef& ref, std::string_view reference) {
    auto client = new_client();
    if (!client) return fail(std::move(client.error()));
    auto token_text = token(**client, false);
    if (!token_text) return fail(std::move(token_text.error()));

    const std::string url = secret_url(ref.name);
    const std::string ref_text(reference);
    bool retried = false;
    while (true) {
        net::HttpRequest request;
        request.url = url;
        request.headers.emplace_back("X-Vault-Token", *token_text);
        for (auto& h : namespace_header()) request.headers.push_back(std::move(h));
        request.max_body_bytes = kVaultAnswerMaxBytes;
        const net::HttpOutcome outcome = net::oversized_answer_as_empty((*client)->send(request));
        if (!outcome.response)
            return fail(secret_other("vault read of " + ref_text +
                                     " failed: " + std::string(net::transport_failure_text(outcome.failure))));
        const net::HttpResponse& response = *outcome.response;
        if (response.status == 403 && !retried && present(settings_.role_id)) {
            retried = true;
            token_text = token(**client, true);
            if (!token_text) return fail(std::move(token_text.error()));
            continue;
        }
        if (response.status == 404) return fail(secret_not_found(ref_text + " not found in vault"));
        if (response.status < 200 || response.status > 299)
            return fail(secret_other("vault refused to read " + ref_text + " (HTTP " +
                                     net::status_text(response.status) + "): check the token's policy"));

        auto reply = core::parse_json_text(response.body);
        if (!reply) return fail(secret_other("vault returned an unreadable response for " + ref_text));
        const nlohmann::json* outer = reply->is_object() && reply->contains("data") ? &(*reply)["data"] : nullptr;
        const nlohmann::json* data =
            outer && outer->is_object() && outer->contains("data") ? &(*outer)["data"] : nullptr;
        if (data == nullptr || !data->is_object())
            return fail(secret_other(ref_text + " is not a KV v2 secret (no data.data)"));

        std::string wanted = ref.key.value_or("value");
        const nlohmann::json* field = nullptr;
        if (data->contains(wanted)) {
            field = &(*data)[wanted];
        } else if (!ref.key && data->size() == 1) {
            field = &data->begin().value();
        }
        if (field == nullptr || field->is_null()) {
            std::string names;
            for (const auto& [name, _] : data->items()) {
                if (!names.empty()) names += ", ";
                names += name;
            }
            return fail(secret_other(ref_text + " has no field '" + wanted + "' (fields: " + names + ")"));
        }
        return field_text(*field);
    }
}

Result<std::optional<std::string>> VaultClient::fetch(std::string_view name, const std::optional<std::string>& key,
                                                      std::string_view reference) {
    SecretRef ref{std::string(name), key, SecretProviderKind::vault};
    auto value = read(ref, reference);
    if (!value) return fail(std::move(value.error()));
    return std::optional<std::string>(std::move(*value));
}

}  // namespace kelm::secrets
