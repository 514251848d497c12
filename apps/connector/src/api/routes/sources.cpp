/*
 * Serves the `/api/sources` routes on top of the live connector. A handler takes the connector
 * pointer and the private-range setting from `reach_of`, hands them to a `SourcesApi` function and
 * turns its reply into a response. A new source has to pass `screen_runtime_source` before the
 * connector sees it. The checks share one convention: the optional text is the refusal, and an
 * empty optional means the value passed. `SourcesApi` takes a raw pointer that may be null and
 * still answers in the usual reply shape.
 */
#include "api/routes/sources.hpp"

#include <charconv>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "api/access_guard.hpp"
#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "config/app_config.hpp"
#include "config/load/config_refs.hpp"
#include "core/text.hpp"
#include "sources/runtime/connector.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;

// Neither ':' nor '/' is in the set: the id follows the ':' in the source's key, and the routes
// take that key as one path segment. The test is made byte by byte, so a letter outside ASCII
// fails on its first byte.
bool valid_source_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_';
        if (!plain) return false;
    }
    return true;
}

// The port after the authority's only ':' (or after "]:"), else none.
std::optional<std::uint16_t> explicit_port(std::string_view authority) {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // A bare `::1` has several colons and no ']' before the last one, so its final group is not
    // taken for a port; `[::1]:9443` gives 9443.
    const bool only = authority.find(':') == colon;
    if (!only && !(colon > 0 && authority[colon - 1] == ']')) return std::nullopt;
    std::string_view digits = authority.substr(colon + 1);
    // `std::from_chars` accepts no leading '+', so one is dropped here: "+81" reads as 81.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number has to use up the whole text and fit 16 bits. "8a" stops at the 'a' and 99999 is
    // too large, so both give none and `parse_source_url` keeps the scheme's default port.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// An absent method passes, while a present but empty one is refused. The comparison ignores case,
// and the message quotes the method as it was sent.
std::optional<std::string> check_method(const std::optional<std::string>& method) {
    if (!method) return std::nullopt;
    const std::string upper = core::ascii_upper(*method);
    if (upper == "GET" || upper == "PUT" || upper == "POST") return std::nullopt;
    return fmt::format("http method '{}' not allowed", *method);
}

// An absent port is read as empty text and fails on the prefix. The prefixes are case-sensitive,
// so "com3" is refused. The ".." test is needed because "/dev/tty/../sda" has the right prefix but
// leads to another device.
std::optional<std::string> check_serial_port(const std::optional<std::string>& port) {
    const std::string_view text = port ? std::string_view(*port) : std::string_view();
    if ((text.starts_with("/dev/tty") || text.starts_with("COM")) && text.find("..") == std::string_view::npos)
        return std::nullopt;
    return "serial_port must be a /dev/tty* or COM* device";
}

// Blanks, one run of closing semicolons and the blanks before that run are dropped, so "  select 1
// ;; " is judged as "select 1". In "select 1; ;" the blank ends the run, one ';' stays behind and
// the query is refused.
std::optional<std::string> check_query(std::string_view query) {
    std::string_view text = core::trim_unicode(query);
    while (text.ends_with(';')) text.remove_suffix(1);
    text = core::trim_unicode(text);
    std::size_t word = 0;
    // Takes the whole run of letters, so "SELECTX 1" is compared as "selectx" and fails instead of
    // matching on its first six letters.
    while (word < text.size() && ((text[word] >= 'a' && text[word] <= 'z') || (text[word] >= 'A' && text[word] <= 'Z')))
        ++word;
    const std::string first = core::ascii_lower(text.substr(0, word));
    if (first != "select" && first != "with") return "query must start with SELECT or WITH";
    if (text.find(';') != std::string_view::npos || text.find("--") != std::string_view::npos ||
        text.find("/*") != std::string_view::npos)
        return "query must be a single statement without comments";
    return std::nullopt;
}

json refusal(std::string key, std::string error) {
    return json{{"ok", false}, {"key", std::move(key)}, {"error", std::move(error)}};
}

// These routes answer a refusal with 200 and `ok` false; the audit row
// still records it as an error with the reason.
ApiReply audited(RouteCall& call, ApiReply reply) {
    const auto& body = reply.body;
    // A body without `ok` counts as a success. Without an audit row the reply passes through
    // unchanged.
    if (auto* audit = audit_of(call); audit != nullptr && body.is_object() && body.value("ok", true) == false) {
        const auto error = body.find("error");
        if (error != body.end() && error->is_string()) audit->set_error(error->get<std::string>());
    }
    return reply;
}

}  // namespace

SourcesReach reach_of(const ApiState& state) {
    SourcesReach reach;
    if (!state) return reach;
    std::shared_lock lock(state->lock);
    // Copying the shared pointer keeps the connector alive after the lock is released, so slow
    // calls such as name lookups run without holding up writers of the state.
    reach.runtime = state->connector;
    if (state->config) reach.allow_private = state->config->connector.allow_private_sources;
    return reach;
}

std::expected<SourceUrl, std::string> parse_source_url(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::unexpected("url must be absolute (http:// or https://)");
    SourceUrl out;
    out.scheme = core::ascii_lower(url.substr(0, sep));
    if (out.scheme == "http")
        out.port = 80;
    else if (out.scheme == "https")
        out.port = 443;
    else
        return std::unexpected(fmt::format("scheme '{}' not allowed (http/https only)", out.scheme));
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.host = std::string(authority_host(authority));
    if (auto port = explicit_port(authority)) out.port = *port;
    return out;
}

namespace {

// The first setting of a run-time HTTP source holding a `${...}` reference.
std::optional<std::string> runtime_reference(const sources::http::HttpSource& http) {
    // The doubled braces print as single ones, giving `${...}`. The message names the setting and
    // leaves out its value.
    const auto refused = [](const std::string& where) {
        return fmt::format(
            "{} holds a ${{...}} reference, which a run-time source does not read: give the value, "
            "which is kept sealed",
            where);
    };
    if (config::holds_config_reference(http.url)) return refused("url");
    if (http.headers)
        for (const auto& [name, value] : *http.headers)
            if (config::holds_config_reference(value)) return refused(fmt::format("header '{}'", name));
    if (http.body && config::holds_config_reference(*http.body)) return refused("body");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> screen_runtime_source(const sources::kinds::RuntimeSource& source, bool allow_private,
                                                 const iam::HostResolver& resolve) {
    // The id is checked ahead of the kind, so it is refused before a host lookup is made.
    if (!valid_source_id(sources::kinds::runtime_source_id(source))) return "id must be 1-64 chars of [A-Za-z0-9._-]";
    if (const auto* http = std::get_if<sources::http::HttpSource>(&source)) {
        // References are read when the configuration loads; a run-time
        // source would send them as they are written, showing the peer the
        // secret's name instead of its value.
        if (auto named = runtime_reference(*http)) return *named;
        auto url = parse_source_url(http->url);
        if (!url) return url.error();
        // The host is checked on the port the URL leads to, given or default. The method comes
        // last, so a source with both a bad host and a bad method is refused for its host.
        if (auto refused = iam::check_source_host(url->host, url->port, allow_private, resolve)) return refused;
        return check_method(http->method);
    }
    if (const auto* modbus = std::get_if<sources::modbus::ModbusDevice>(&source)) {
        // Read as the adapter reads it (trimmed, any case): "rtu " must not
        // pass here as TCP and then open its serial port unchecked.
        if (core::ascii_lower(core::trim_unicode(modbus->transport)) == "rtu")
            return check_serial_port(modbus->serial_port);
        // Over TCP the serial port is not looked at, just as the host is not looked at for "rtu".
        return iam::check_source_host(modbus->host, modbus->port, allow_private, resolve);
    }
    if (const auto* device = std::get_if<sources::ethernetip::EthernetIpDevice>(&source))
        return iam::check_source_host(device->host, device->port, allow_private, resolve);
    if (const auto* query = std::get_if<postgres::ClickHouseQuery>(&source)) return check_query(query->query);
    if (const auto* query = std::get_if<postgres::PostgresQuery>(&source)) return check_query(query->query);
    // Kinds without a branch above, such as inject and mqtt, pass on their id alone.
    return std::nullopt;
}

ApiReply SourcesApi::add(connector::Connector* runtime, const sources::kinds::RuntimeSource& source, bool allow_private,
                         const iam::HostResolver& resolve) {
    // Built from the request before the screening, so a refusal can name a source whose id is
    // itself unfit, as in "inject:a b".
    const std::string key =
        fmt::format("{}:{}", sources::kinds::runtime_source_kind(source), sources::kinds::runtime_source_id(source));
    if (auto refused = screen_runtime_source(source, allow_private, resolve))
        return ApiReply{200, refusal(key, *refused)};
    // Tested after the screening, so a faulty source gets its own reason even while no connector
    // is running.
    if (runtime == nullptr) return ApiReply{200, refusal(key, "the connector is not running yet")};
    auto status = runtime->add_runtime_source(source);
    if (!status) return ApiReply{200, refusal(key, status.error().chain())};
    return ApiReply{200, json{{"ok", true},
                              {"key", status->key()},
                              {"source", status->source},
                              {"id", status->id},
                              {"connected", status->connected}}};
}

ApiReply SourcesApi::list(const connector::Connector* runtime) {
    // Starts as an array, since a default `json` is null and the reply would then hold null
    // instead of `[]` when there is no connector.
    json rows = json::array();
    if (runtime != nullptr) {
        // Only sources added through this API can be removed through it.
        std::set<std::string, std::less<>> added;
        for (const auto& source : runtime->runtime_sources()) added.insert(sources::kinds::runtime_source_key(source));
        for (const auto& status : runtime->snapshot()) {
            rows.push_back(json{{"key", status.key()},
                                {"source", status.source},
                                {"id", status.id},
                                {"connected", status.connected},
                                {"last_read", text_or_null(status.last_read)},
                                {"data_points", status.data_points},
                                {"last_error", text_or_null(status.last_error)},
                                {"runtime", added.contains(status.key())}});
        }
    }
    return ApiReply{200, json{{"sources", std::move(rows)}}};
}

// A missing connector and a key that was not removed give the same answer, with no `error` text to
// tell them apart.
ApiReply SourcesApi::remove(connector::Connector* runtime, std::string_view key) {
    const bool removed = runtime != nullptr && runtime->remove_runtime_source(key);
    return ApiReply{200, json{{"ok", removed}, {"key", std::string(key)}}};
}

ApiReply SourcesApi::inject(connector::Connector* runtime, std::string_view key) {
    if (runtime == nullptr) return ApiReply{200, refusal(std::string(key), "the connector is not running yet")};
    if (auto fired = runtime->inject(key); !fired)
        return ApiReply{200, refusal(std::string(key), fired.error().chain())};
    return ApiReply{200, json{{"ok", true}, {"key", std::string(key)}}};
}

void mount_sources_routes(RouteMount& mount) {
    // The temporary `SourcesReach` lives until the end of the full expression, so the raw pointer
    // stays valid while `list` runs. The delete and inject handlers rely on the same rule.
    mount.on("GET", "/api/sources",
             [](RouteCall& call) { return to_response(SourcesApi::list(reach_of(call.state).runtime.get())); });
    mount.on("POST", "/api/sources", [](RouteCall& call) {
        if (auto refused = detail::check_json_body(call.request)) return std::move(*refused);
        auto source = sources::kinds::read_runtime_source_text(call.request.body);
        if (!source) return detail::unfit_body(source.error());
        // Kept in a named value so that the pointer and the setting come from a single read under
        // the lock, and the connector outlives the call to `add`. Bodies that cannot be read have
        // already left above with their own reply.
        const SourcesReach reach = reach_of(call.state);
        return to_response(audited(call, SourcesApi::add(reach.runtime.get(), *source, reach.allow_private)));
    });
    mount.on("DELETE", "/api/sources/{key}", [](RouteCall& call) {
        return to_response(SourcesApi::remove(reach_of(call.state).runtime.get(), path_value(call, "key")));
    });
    mount.on("POST", "/api/sources/{key}/inject", [](RouteCall& call) {
        return to_response(audited(call, SourcesApi::inject(reach_of(call.state).runtime.get(), path_value(call, "key"))));
    });
}

}  // namespace kelm::api::routes
