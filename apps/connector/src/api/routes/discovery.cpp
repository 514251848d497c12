/*
 * Serves the points that can be mapped and the table that maps them. Discovery reads the
 * configuration file anew for each request, flattens its enabled adapter sections into points and
 * joins these with the live sources on a "kind:id" key. The mapping routes fetch the shared store
 * under the state's lock, then work on it with that lock released; changes go to memory first and
 * are saved afterwards.
 */
#include "api/routes/discovery.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "config/app_config.hpp"
#include "config/load/app_config_load.hpp"
#include "config/load/check_config.hpp"
#include "sources/runtime/connector.hpp"
#include "core/json_text_reader.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "sources/kinds/adapters_settings.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;

// One row before the join; `source` must be spelled like SourceStatus::key(), since the two are
// compared as strings.
struct DeclaredPoint {
    std::string source;
    std::string device_id;
    std::string adapter;
    std::string tag;
};

// A section counts only when it is present and enabled. Points come out as Modbus, then
// EtherNet/IP, then OPC UA, each in configuration order, and a device without registers, tags or
// nodes yields none.
std::vector<DeclaredPoint> declared_points(const sources::kinds::AdaptersConfig& adapters) {
    std::vector<DeclaredPoint> points;
    if (adapters.modbus && adapters.modbus->enabled) {
        for (const auto& device : adapters.modbus->devices)
            for (const auto& reg : device.registers)
                points.push_back({"modbus:" + device.id, device.id, "modbus", reg.name});
    }
    if (adapters.ethernetip && adapters.ethernetip->enabled) {
        for (const auto& device : adapters.ethernetip->devices)
            for (const auto& tag : device.tags)
                points.push_back({"ethernetip:" + device.id, device.id, "ethernetip", tag.alias});
    }
    if (adapters.opcua && adapters.opcua->enabled) {
        for (const auto& endpoint : adapters.opcua->endpoints)
            for (const auto& node : endpoint.nodes)
                points.push_back({"opcua:" + endpoint.id, endpoint.id, "opcua", node.alias});
    }
    return points;
}

// The table goes through its own JSON text and is parsed back, so the reply has the same shape as
// that text; if it does not parse, the body is an empty object.
json mapping_body(const connector::MappingTable& table) {
    auto value = core::parse_json_text(connector::mapping_json_text(table));
    return value ? std::move(*value) : json::object();
}

// A column that is missing and one that is blank both become nullopt: with five fields, index 4
// gives its text and index 5 gives nothing.
std::optional<std::string> field_or_none(const std::vector<std::string_view>& fields, std::size_t index) {
    if (index >= fields.size() || fields[index].empty()) return std::nullopt;
    return std::string(fields[index]);
}

// Returns a shared_ptr copied under the lock, so the store stays alive for the caller even if the
// state is given another one meanwhile. Null means that there is no store to use.
std::shared_ptr<connector::MappingStore> mapping_of(const RouteCall& call) {
    if (!call.state) return nullptr;
    std::shared_lock lock(call.state->lock);
    return call.state->mapping;
}

}  // namespace

ApiReply DiscoveryApi::discover(const sources::kinds::AdaptersConfig* adapters,
                                const std::vector<sources::SourceStatus>& live) {
    // The map points into `live`, which must outlive it. When two statuses share a key, the later
    // one wins.
    std::unordered_map<std::string, const sources::SourceStatus*> by_key;
    for (const auto& status : live) by_key.insert_or_assign(status.key(), &status);

    json points = json::array();
    std::unordered_map<std::string, bool> emitted;
    if (adapters != nullptr) {
        for (const auto& point : declared_points(*adapters)) {
            json row{{"source", point.source},   {"device_id", point.device_id},
                     {"adapter", point.adapter}, {"tag", point.tag},
                     {"unit", nullptr},          {"connected", nullptr},
                     {"last_read", nullptr}};
            // A declared point whose source is not live keeps null for `connected`, which differs
            // from false, the value for a live source that is disconnected.
            if (auto it = by_key.find(point.source); it != by_key.end()) {
                row["connected"] = it->second->connected;
                row["last_read"] = text_or_null(it->second->last_read);
            }
            // Marked by source and not by tag: a device with ten registers gives ten rows but a
            // single entry here, enough to keep it out of the pass below.
            emitted[point.source] = true;
            points.push_back(std::move(row));
        }
    }
    // Sources left over, such as those of a disabled section, get one row each with a null tag.
    // Their order is that of the hash map, not of `live`.
    for (const auto& [key, status] : by_key) {
        if (emitted.contains(key)) continue;
        points.push_back(json{{"source", key},
                              {"device_id", status->id},
                              {"adapter", status->source},
                              {"tag", nullptr},
                              {"unit", nullptr},
                              {"connected", status->connected},
                              {"last_read", text_or_null(status->last_read)}});
    }
    // Counted before the move on the next line, which empties `points`.
    const std::size_t count = points.size();
    return ApiReply{200, json{{"points", std::move(points)}, {"count", count}}};
}

ApiReply DiscoveryApi::discover(const std::filesystem::path& config_path,
                                const std::vector<sources::SourceStatus>& live) {
    // A read, not a load into service: the running providers and masks stay.
    auto loaded = config::read_app_config(config_path);
    if (!loaded) {
        core::module_logger("kelm_loom::api::discovery")
            ->warn("Discovery config re-read failed ({}); declared points omitted", config::load_error_line(loaded.error()));
        return discover(nullptr, live);
    }
    // `loaded` owns the settings passed by pointer and lives until the reply is built.
    return discover(&loaded->config.adapters, live);
}

MappingCsv parse_mapping_csv(std::string_view text) {
    MappingCsv out;
    bool header = true;
    // The header flag lets an empty text through once, so that the first line is dropped in every
    // case; after that the loop ends when no text remains.
    while (!text.empty() || header) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (header) {
            header = false;
            continue;
        }
        // Trimming also removes the "\r" of a CRLF ending, so a line holding only "\r" counts as
        // blank and is neither imported nor an error.
        line = core::trim_unicode(line);
        if (line.empty()) continue;
        std::vector<std::string_view> fields;
        // Splits at every comma; quotes have no special meaning, so "A,B" in quotes becomes two
        // fields that each keep one quote. A trailing comma adds an empty last field.
        for (;;) {
            const std::size_t comma = line.find(',');
            fields.push_back(core::trim_unicode(line.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
        if (fields.size() < 4) {
            ++out.errors;
            continue;
        }
        // Counts lines, not distinct keys: two rows for modbus:press-1:rpm add 2 here but leave
        // one entry in `rows`.
        ++out.imported;
        const std::string key = std::string(fields[0]) + ":" + std::string(fields[1]) + ":" + std::string(fields[2]);
        // Only the number of fields is checked, so the asset id in the fourth may be an empty
        // string. Fields past the eighth are ignored.
        out.rows.insert_or_assign(
            key, connector::MappingEntry{std::string(fields[3]), field_or_none(fields, 4), field_or_none(fields, 5),
                                         field_or_none(fields, 6), field_or_none(fields, 7)});
    }
    return out;
}

ApiReply MappingApi::get(const connector::MappingStore& store) {
    return ApiReply{200, mapping_body(store.copy())};
}

ApiReply MappingApi::update(connector::MappingStore& store, connector::MappingTable table) {
    // Read before the table is moved into the store.
    const std::size_t entries = table.entries.size();
    store.replace(std::move(table));
    // The store already holds the new table at this point, and a failed save does not roll it
    // back. The status stays 200, so callers must look at `ok`.
    if (auto error = store.save()) return ApiReply{200, json{{"ok", false}, {"error", *error}}};
    return ApiReply{200, json{{"ok", true}, {"entries", entries}}};
}

ApiReply MappingApi::import_csv(connector::MappingStore& store, std::string_view text) {
    MappingCsv csv = parse_mapping_csv(text);
    // Merged even when some lines were errors: the good rows go in, and keys that the text does
    // not mention stay as they were.
    store.merge(csv.rows);
    json body{{"ok", true}, {"imported", csv.imported}, {"errors", csv.errors}};
    if (auto error = store.save()) {
        body["ok"] = false;
        body["error"] = *error;
    }
    return ApiReply{200, std::move(body)};
}

void mount_discovery_routes(RouteMount& mount) {
    mount.on("GET", "/api/discovery", [](RouteCall& call) {
        // The cast picks the overload that takes settings, so no file is read and the reply has
        // zero points.
        if (!call.state)
            return to_response(DiscoveryApi::discover(static_cast<const sources::kinds::AdaptersConfig*>(nullptr), {}));
        // Held until the reply is built, as a reload's writer would wait.
        std::shared_lock lock(call.state->lock);
        const auto& runtime = call.state->connector;
        std::vector<sources::SourceStatus> live = runtime ? runtime->snapshot() : std::vector<sources::SourceStatus>{};
        return to_response(DiscoveryApi::discover(call.state->config_path, live));
    });
    mount.on("GET", "/api/mapping", [](RouteCall& call) {
        auto store = mapping_of(call);
        if (!store) return to_response(api_error(503, "the connector is not running yet"));
        return to_response(MappingApi::get(*store));
    });
    mount.on("POST", "/api/mapping", [](RouteCall& call) {
        // The body is checked and parsed before the store is looked up, so a malformed body gets
        // its own error even while no store exists.
        if (auto refused = detail::check_json_body(call.request)) return std::move(*refused);
        auto table = connector::read_mapping_text(call.request.body);
        if (!table) return detail::unfit_body(table.error());
        auto store = mapping_of(call);
        if (!store) return to_response(api_error(503, "the connector is not running yet"));
        return to_response(MappingApi::update(*store, std::move(*table)));
    });
    mount.on("POST", "/api/mapping/csv", [](RouteCall& call) {
        if (auto refused = check_text_body(call.request)) return std::move(*refused);
        auto store = mapping_of(call);
        if (!store) return to_response(api_error(503, "the connector is not running yet"));
        return to_response(MappingApi::import_csv(*store, call.request.body));
    });
}

}  // namespace kelm::api::routes
