#include "flow/model/conn_checks.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/setting_forms.hpp"
#include "core/text.hpp"
#include "flow/model/id_rule.hpp"
#include "secrets/secret_ref.hpp"

namespace kelm::pipeline::model {
namespace {

bool is_env_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool is_allowed_ref(std::string_view inner) {
    const std::string_view trimmed = core::trim_unicode(inner);
    if (trimmed.starts_with("secret:")) return secrets::SecretRef::parse(trimmed).has_value();
    if (trimmed.starts_with("var:")) return is_valid_id(core::trim_unicode(trimmed.substr(4)));
    return is_env_name(inner);
}

}  // namespace

Result<void> check_host_setting(std::string_view label, std::string_view host) {
    const std::string_view h = core::trim_unicode(host);
    if (h.empty()) return fail(fmt::format("{}: 'host' is required", label));
    const bool has_ref = h.find("${") != std::string_view::npos;
    const bool refused =
        h.find("://") != std::string_view::npos || (!has_ref && h.find_first_of(" #/?@") != std::string_view::npos);
    if (refused) {
        return fail(fmt::format("{}: 'host' must be a bare host name or address (no scheme, port or path), got '{}'",
                                label, h));
    }
    return {};
}

Result<void> check_setting_text(std::string_view label, std::string_view setting, std::string_view text) {
    if (text.find_first_of("\r\n") != std::string_view::npos)
        return fail(fmt::format("{}: '{}' contains a line break", label, setting));
    for (std::size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", at)) {
        const std::size_t close = text.find('}', at + 2);
        if (close == std::string_view::npos) break;
        const std::string_view inner = text.substr(at + 2, close - at - 2);
        if (!is_allowed_ref(inner)) {
            return fail(
                fmt::format("{}: '{}' may only reference environment variables (${{NAME}}), secrets "
                            "(${{secret:name}}) or variables (${{var:NAME}}), got ${{{}}}",
                            label, setting, inner));
        }
        at = close + 1;
    }
    return {};
}

Result<void> check_secret_setting(std::string_view label, std::string_view setting, std::string_view text) {
    const std::string_view t = core::trim_unicode(text);
    if (secrets::is_secret_placeholder(t)) return {};
    if (t.size() > 3 && t.starts_with("${") && t.ends_with('}') && is_env_name(t.substr(2, t.size() - 3))) return {};
    return fail(
        fmt::format("{}: '{}' is a secret and must be a single environment reference such as "
                    "${{SFTP_PASSWORD}} or a secret reference such as ${{secret:sftp_password}}; secrets "
                    "are never stored in the flow",
                    label, setting));
}

Result<void> check_sftp_conn(const sftp::SftpConn& conn, std::string_view label) {
    if (conn.uses_mock()) return {};
    if (auto r = check_host_setting(label, conn.host); !r) return r;
    if (auto r = check_setting_text(label, "sftp.host", conn.host); !r) return r;
    if (core::is_blank(conn.username)) return fail(fmt::format("{}: sftp.username is required", label));
    if (auto r = check_setting_text(label, "sftp.username", conn.username); !r) return r;
    if (conn.port == 0u) return fail(fmt::format("{}: sftp.port must not be 0", label));
    if (!conn.password && !conn.private_key) {
        return fail(fmt::format("{}: sftp needs a `password` or a `private_key` (a ${{secret:…}} reference)", label));
    }
    const std::pair<std::string_view, const std::optional<std::string>*> credentials[] = {
        {"sftp.password", &conn.password},
        {"sftp.private_key", &conn.private_key},
        {"sftp.passphrase", &conn.passphrase},
    };
    for (const auto& [setting, value] : credentials) {
        if (!*value) continue;
        if (auto r = check_secret_setting(label, setting, **value); !r) return r;
    }
    if (conn.passphrase && !conn.private_key)
        return fail(fmt::format("{}: sftp.passphrase needs sftp.private_key", label));
    const std::vector<std::string> keys = conn.host_key ? conn.host_key->keys() : std::vector<std::string>{};
    if (keys.empty()) {
        return fail(fmt::format(
            "{}: sftp.host_key is required: the SHA-256 fingerprint of the server's host key (SHA256:…). "
            "Trust-on-first-use is not supported; get it from the partner or `ssh-keyscan -t ed25519 <host> | "
            "ssh-keygen -lf -`",
            label));
    }
    for (const auto& key : keys) {
        // Judged as the connection compares it.
        if (!core::is_sha256_fingerprint(core::normalize_fingerprint(key))) {
            return fail(fmt::format(
                "{}: sftp.host_key '{}' is not a SHA-256 fingerprint like SHA256:AbC…(43 characters)", label, key));
        }
    }
    return {};
}

}  // namespace kelm::pipeline::model
