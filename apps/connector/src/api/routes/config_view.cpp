/*
 * Serves the configuration as masked JSON, upgrades live WebSocket clients, and applies a changed
 * file to the running service. Masking is a mutual recursion: redact_config_value walks containers
 * and hands object members to redact_config_entry, which chooses the treatment by name and passes
 * the rest back. A reload holds state.reload_mu from before the file is read until it returns, but
 * takes state.lock for short spans: shared to copy the path, exclusive to swap in the new
 * AppConfig. The route handlers copy what they need out of the shared state under a shared lock
 * and work on the copy after releasing it.
 */
#include "api/routes/config_view.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "api/http_util.hpp"
#include "api/request_context.hpp"
#include "api/routes/admitted_socket.hpp"
#include "api/routes/route_mount.hpp"
#include "api/websocket_gate.hpp"
#include "config/app_config.hpp"
#include "config/load/app_config_load.hpp"
#include "config/load/check_config.hpp"
#include "sources/runtime/connector.hpp"
#include "core/module_logger.hpp"
#include "core/secret_key.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"
#include "privacy/conn_string_redaction.hpp"
#include "privacy/url_redaction.hpp"
#include "sinks/push_client/push_client.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;

constexpr const char* kMask = "***";

// Containers keep their shape and key names and are masked from the inside. Empty strings,
// booleans and null pass through, so a reader can still see that a secret is unset: 12345 gives
// "***", "" stays "".
json mask_secret_member(const json& value) {
    if (value.is_array() || value.is_object()) return redact_config_value(value, true);
    if (value.is_number() || (value.is_string() && !value.get_ref<const std::string&>().empty())) return kMask;
    return value;
}

// Failure is reported through `error`, which the caller must pass in empty because success does
// not clear it. Test `error` and not the text: bytes that are not UTF-8 come back together with a
// message.
std::string read_whole_file(const std::filesystem::path& path, std::string& error) {
    auto text = core::read_file_bytes(path.string());
    if (!text) {
        error = std::move(text.error().message);
        return {};
    }
    if (!core::is_valid_utf8(*text)) error = "stream did not contain valid UTF-8";
    return std::move(*text);
}

// The fields of the push group: a change to any of them rebuilds the push
// client's settings.
bool push_group_differs(const connector::ConnectorConfig& a, const connector::ConnectorConfig& b) {
    // These fields must match the ones reload_config copies into the stored configuration. One
    // compared here but not copied there would differ again on the next reload and be reported as
    // applied each time.
    return a.push_endpoint != b.push_endpoint || a.hmac_secret != b.hmac_secret || a.hmac_key_id != b.hmac_key_id ||
           a.push_headers != b.push_headers || a.batch != b.batch || a.name != b.name;
}

}  // namespace

// Builds a new value and leaves the input as it was. Booleans and null are returned unchanged at
// any depth, and numbers too unless `inside_secret` is set.
json redact_config_value(const json& value, bool inside_secret) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (inside_secret && !text.empty()) return kMask;
        // A PostgreSQL address may also be written as keyword/value pairs, and
        // one of its values may hold "://": both maskings apply, each only
        // ever hiding more.
        const std::string keywords = privacy::redact_conn_keywords(text);
        if (keywords.find("://") != std::string::npos) return privacy::redact_url(keywords, false);
        return keywords;
    }
    if (value.is_array()) {
        json out = json::array();
        // Array items have no name to judge by, so they inherit the flag; object members below are
        // judged by name first.
        for (const auto& item : value) out.push_back(redact_config_value(item, inside_secret));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [name, member] : value.items()) out[name] = redact_config_entry(name, member, inside_secret);
        return out;
    }
    // A number under a secret's name or in a header map is masked as its
    // text would be.
    if (inside_secret && value.is_number()) return kMask;
    return value;
}

// The order decides: a secret name wins over the rules after it, then header maps, then the push
// endpoint. A name that matches none of them falls back to `inherited`, which is how "b" inside
// "private_settings" is still masked.
json redact_config_entry(std::string_view name, const json& value, bool inherited) {
    if (core::is_secret_key(name)) return mask_secret_member(value);
    if (core::ascii_lower(name) == "headers" || name == "push_headers") return redact_config_value(value, true);
    if (name == "push_endpoint") {
        if (value.is_string() && value.get_ref<const std::string&>().find("://") != std::string::npos)
            return privacy::redact_url(value.get_ref<const std::string&>(), true);
        return value;
    }
    return redact_config_value(value, inherited);
}

ApiReply DataApi::config(const std::filesystem::path& path) {
    std::string error;
    // Parsed as plain YAML and not through read_app_config, so the reply holds the keys written in
    // the file, without defaults, and a file that the loader would refuse can still be viewed.
    const std::string text = read_whole_file(path, error);
    if (!error.empty()) return iam_error(200, "Failed to read config: " + error);
    auto doc = core::parse_yaml_document(text);
    if (!doc) return iam_error(200, "Failed to parse config: " + doc.error().chain());
    core::YamlSource top(*doc);
    auto value = top.read_json();
    if (!value) return iam_error(200, "Failed to parse config: " + value.error().chain());
    return ApiReply{200, redact_config_value(*value, false)};
}

ApiReply DataApi::reload_config(ApiStateData& state, AuditCtx* audit) {
    // Must be taken before the file is read. Otherwise a reload that read an older text could
    // publish after one that read a newer text and undo it.
    std::lock_guard one_at_a_time(state.reload_mu);
    std::filesystem::path path;
    {
        std::shared_lock lock(state.lock);
        path = state.config_path;
    }
    // Reads without holding state.lock, so a slow file does not block the requests that need the
    // state.
    auto loaded = config::read_app_config(path);
    if (!loaded) {
        // Named by its key path, as a start-up or a check of the file names it.
        const std::string message = config::load_error_line(loaded.error());
        if (audit != nullptr) audit->set_error(message);
        return ApiReply{200, json{{"status", "error"}, {"message", message}}};
    }
    // Only a load that succeeded replaces the process's providers and masks.
    config::install_loaded_config(*loaded);
    const connector::ConnectorConfig& next = loaded->config.connector;

    std::vector<std::string> applied;
    std::vector<std::string> restart_required;
    {
        std::unique_lock lock(state.lock);
        // Edits a copy and swaps the pointer at the end, so whoever still holds the old
        // configuration keeps a consistent one. A state without a configuration starts from the
        // defaults.
        auto updated = std::make_shared<config::AppConfig>(state.config ? *state.config : config::AppConfig{});
        connector::ConnectorConfig& copy = updated->connector;

        if (push_group_differs(copy, next)) {
            core::module_logger("kelm_loom::api::data")
                ->info("Reloading push config: endpoint='{}' (was '{}')", privacy::redact_url(next.push_endpoint, true),
                       privacy::redact_url(copy.push_endpoint, true));
            if (next.batch && next.batch->enabled && (!state.push || !state.push->durable())) {
                core::module_logger("kelm_loom::api::data")
                    ->warn("connector.batch.enabled requires connector.push_queue.enabled — ignored until restart");
            }
            // Without a push client the group is still stored and listed as applied.
            if (state.push) state.push->publish_settings(connector::push_settings_of(next));
            copy.push_endpoint = next.push_endpoint;
            copy.hmac_secret = next.hmac_secret;
            copy.hmac_key_id = next.hmac_key_id;
            copy.push_headers = next.push_headers;
            copy.batch = next.batch;
            copy.name = next.name;
            applied.emplace_back("push endpoint / secret / batch");
        }
        // Zero leaves the current interval in place and is not reported. Going from 1000 to 500
        // stores 500, hands it to the running connector if there is one, and lists
        // "poll_interval_ms".
        if (next.poll_interval_ms != 0 && next.poll_interval_ms != copy.poll_interval_ms) {
            core::module_logger("kelm_loom::api::data")
                ->info("Poll interval changed: {}ms → {}ms (applied to every adapter loop)", copy.poll_interval_ms,
                       next.poll_interval_ms);
            copy.poll_interval_ms = next.poll_interval_ms;
            if (state.connector) state.connector->timing().set_poll_interval_ms(next.poll_interval_ms);
            applied.emplace_back("poll_interval_ms");
        }
        if (next.adapter_read_timeout_ms != 0 && next.adapter_read_timeout_ms != copy.adapter_read_timeout_ms) {
            copy.adapter_read_timeout_ms = next.adapter_read_timeout_ms;
            if (state.connector) state.connector->timing().set_read_timeout_ms(next.adapter_read_timeout_ms);
            applied.emplace_back("adapter_read_timeout_ms");
        }
        // These three are compared but not copied, so the stored configuration keeps the values in
        // force and the same difference is reported on each reload until the file or the process
        // changes.
        if (next.push_queue != copy.push_queue) restart_required.emplace_back("push_queue");
        if (next.bind_addr != copy.bind_addr) restart_required.emplace_back("bind_addr");
        if (next.health_check_port != copy.health_check_port) restart_required.emplace_back("health_check_port");
        state.config = std::move(updated);
    }
    if (audit != nullptr) {
        audit->set("applied", applied);
        audit->set("restart_required", restart_required);
    }
    core::module_logger("kelm_loom::api::data")->info("Config reloaded");
    return ApiReply{
        200,
        json{{"status", "ok"}, {"connector", next.name}, {"applied", applied}, {"restart_required", restart_required}}};
}

void mount_config_view_routes(RouteMount& mount) {
    mount.on("GET", "/api/config", [](RouteCall& call) {
        std::filesystem::path path;
        if (call.state) {
            std::shared_lock lock(call.state->lock);
            path = call.state->config_path;
        }
        return to_response(DataApi::config(path));
    });
    mount.gate("GET", "/api/ws/live", websocket_upgrade_gate());
    mount.on("GET", "/api/ws/live", [](RouteCall& call, ReplyFn done) {
        std::shared_ptr<connector::DataHub> hub;
        // Copying the shared pointer under the lock lets the session keep the hub alive after the
        // lock is released.
        if (call.state) {
            std::shared_lock lock(call.state->lock);
            if (call.state->connector) hub = call.state->connector->hub();
        }
        // Covers both a missing state and a state whose connector has not been created.
        if (!hub) return done(to_response(api_error(503, "the connector is not running yet")));
        // A live view may lose records; it never holds more than its bound.
        done(http::WebSocketUpgrade{{},
                                    admitted_session(live_session(std::move(hub)), SocketCaller::of(call)),
                                    {.overflow = http::WsOverflow::drop_oldest}});
    });
    mount.on("POST", "/api/config/reload", [](RouteCall& call) {
        if (!call.state) return to_response(api_error(503, "the connector is not running yet"));
        return to_response(DataApi::reload_config(*call.state, audit_of(call)));
    });
}

}  // namespace kelm::api::routes
