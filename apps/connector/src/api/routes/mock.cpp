/*
 * Serves the /api/mocks routes, which list mock services, save and remove them, read and clear
 * their call log and reset their counters. The handlers read the query, body or path and pass it
 * to MocksApi, which works on the registry behind mock::mock_services() and returns JSON or an
 * ApiReply. Saving and removing are refused while a protected environment is in force; the other
 * operations do not make that check. Both edits go through edit_file_services(), whose callback
 * sees the services of the flow and of the file and returns the new file map, or nothing to leave
 * it alone.
 */
#include "api/routes/mock.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "engine/executor/release_manager.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultMockCallsLimit = 100;
// Upper end of the clamp in MocksApi::calls(); a larger limit is cut down to it and not refused.
constexpr std::uint64_t kMaxMockCallsLimit = 500;

template <class E>
std::string_view mock_word(E value) {
    // The enum value is the index into the word table, so the enumerators must count up from 0 in
    // the same order as the words.
    return core::EnumInfo<E>::words[static_cast<std::size_t>(value)].text;
}

// An endpoint with no responses listed is still reported with 1, and one without a fault gets a
// JSON null, so the keys are the same for each endpoint.
json mock_endpoint_summary(const mock::Endpoint& endpoint, std::uint64_t calls) {
    return json{{"calls", calls},
                {"fault", endpoint.fault ? json(mock_word(endpoint.fault->kind)) : json(nullptr)},
                {"label", endpoint.label()},
                {"method", endpoint.method},
                {"path", endpoint.path},
                {"responses", std::max<std::size_t>(endpoint.responses.size(), 1)},
                {"sequence", mock_word(endpoint.sequence)}};
}

ApiReply mock_refused_protected(const std::string& environment) {
    return api_error(403, fmt::format("mock services are disabled in the protected environment '{}'", environment));
}

// The second argument is a verb that completes the sentence: "change" ends the message with
// "change it there".
std::string mock_flow_defined(std::string_view name, std::string_view what) {
    return fmt::format("'{}' is defined in the deployed flow (`mocks`): {} it there", name, what);
}

// The body must be a JSON object, since setting a key on an array or a plain value throws. The
// default gives just {"ok": true}.
ApiReply mock_ok(json body = json::object()) {
    body["ok"] = true;
    return ApiReply{200, std::move(body)};
}

// Shared by reading and clearing the log. The limit is passed on as given; MocksApi::calls() does
// the clamping. Errors are finished responses that the route can return as they are.
std::expected<MockCallsQuery, http::Response> read_mock_calls_query(std::string_view raw) {
    auto values = read_query(raw, {"limit", "service"});
    if (!values) return std::unexpected(std::move(values.error()));
    auto limit = query_u64(*values, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    MockCallsQuery query{.limit = *limit, .service = std::nullopt};
    if (auto it = values->find("service"); it != values->end()) query.service = it->second;
    return query;
}

}  // namespace

// An unknown name counts as not public.
bool is_public_mock_service(std::string_view name) {
    const auto found = mock::mock_services().find(name);
    return found && found->second.is_public;
}

// Walks from the state over the engine slots and the executor to the release manager. If a link is
// null the answer is nullopt, which the callers treat like an environment that is not protected.
std::optional<std::string> protected_environment_name(const ApiState& state) {
    if (!state) return std::nullopt;
    std::shared_ptr<const EngineSlots> slots;
    {
        // The lock covers only the copy of the pointer. The copy keeps the slots alive afterwards,
        // so the calls below run without holding the state lock.
        std::shared_lock lock(state->lock);
        slots = state->engine;
    }
    if (!slots) return std::nullopt;
    const auto executor = slots->executor();
    if (!executor) return std::nullopt;
    const auto release = slots->release_manager(executor);
    if (!release) return std::nullopt;
    return release->protected_environment();
}

json MocksApi::service_view(const mock::MockEntry& entry) {
    auto& registry = mock::mock_services();
    // Counters first, then the log: never both locks at once.
    const auto counts = registry.call_counts(entry.name);
    json endpoints = json::array();
    // The counts are keyed by the endpoint's position in the service, and an endpoint without an
    // entry is shown with 0 calls.
    for (std::size_t i = 0; i < entry.service.endpoints.size(); ++i) {
        const auto it = counts.find(i);
        endpoints.push_back(mock_endpoint_summary(entry.service.endpoints[i], it == counts.end() ? 0 : it->second));
    }
    // This total comes from the call log, while the endpoint numbers come from the counters, so
    // the two need not add up.
    return json{{"calls", registry.logged_calls(entry.name)},
                {"definition", mock::mock_service_json(entry.service)},
                {"description", entry.service.description},
                {"endpoints", std::move(endpoints)},
                {"name", entry.name},
                {"origin", mock::origin_word(entry.origin)},
                {"public", entry.service.is_public}};
}

json MocksApi::list(const ApiState& state) {
    json services = json::array();
    for (const auto& entry : mock::mock_services().list()) services.push_back(service_view(entry));
    const auto environment = protected_environment_name(state);
    // Holds the environment's name or null, so a client can tell beforehand that saving and
    // removing would be refused.
    return json{{"protected", environment ? json(*environment) : json(nullptr)}, {"services", std::move(services)}};
}

json mock_call_json(const mock::MockCall& call) {
    return json{{"at", call.at},
                {"call_number", call.call_number},
                {"duration_ms", call.duration_ms},
                {"endpoint", text_or_null(call.endpoint)},
                {"fault", text_or_null(call.fault)},
                {"headers", call.headers},
                {"id", call.id},
                {"method", call.method},
                {"node", text_or_null(call.node)},
                {"path", call.path},
                {"query", call.query},
                {"request_body", call.request_body},
                {"response_body", call.response_body},
                {"service", call.service},
                {"status", call.status}};
}

json MocksApi::calls(const MockCallsQuery& query) {
    // No limit gives 100, 0 is raised to 1 and 9999 is cut to 500.
    const std::uint64_t limit =
        std::clamp<std::uint64_t>(query.limit.value_or(kDefaultMockCallsLimit), 1, kMaxMockCallsLimit);
    const auto records = mock::mock_services().recent_calls(query.service, static_cast<std::size_t>(limit));
    json out = json::array();
    for (const auto& record : records) out.push_back(mock_call_json(record));
    return json{{"calls", std::move(out)}};
}

// Uses only the service of the query; the limit has no effect on what is removed. The reply
// carries the number next to the ok flag.
ApiReply MocksApi::clear_calls(const MockCallsQuery& query) {
    return mock_ok(json{{"removed", mock::mock_services().clear_calls(query.service)}});
}

// Creates or replaces a service in the file. The protected environment, the shape of the body, the
// name and the service's own rules are checked in that order, and the registry is not touched
// until all have passed.
ApiReply MocksApi::upsert(const ApiState& state, const std::string& name, const json& body) {
    if (auto environment = protected_environment_name(state)) return mock_refused_protected(*environment);
    auto service = mock::MockService::from_value(body);
    if (!service) return api_error(422, "invalid mock service: " + service.error().with_path());
    if (!mock::is_valid_mock_service_name(name)) return api_error(422, mock::mock_service_name_message(name));
    if (auto valid = service->validate(); !valid) return api_error(422, valid.error().message);

    // Carries the reply out of the callback, which itself can return only a map or nothing. It is
    // tested before the save result, so the caller gets the exact reason.
    std::optional<ApiReply> refusal;
    auto saved = mock::mock_services().edit_file_services(
        [&](const mock::MockServiceMap& flow, const mock::MockServiceMap& file) -> std::optional<mock::MockServiceMap> {
            // A name the flow defines is refused even if the file holds it as well. remove() is
            // looser and lets such a file entry be deleted.
            if (flow.contains(name)) {
                refusal = api_error(422, mock_flow_defined(name, "change"));
                return std::nullopt;
            }
            // The current map is const, so the change is made on a copy that is returned whole,
            // with the other services still in it.
            auto changed = file;
            changed[name] = std::move(*service);
            return changed;
        });
    if (refusal) return std::move(*refusal);
    if (!saved) return api_error(422, saved.error().message);
    return mock_ok(json{{"name", name}});
}

// Deletes only what the file holds. A name found in the flow alone gives 409, one found in neither
// gives 404, and one found in both loses its file entry while the flow's definition is not part of
// the edit.
ApiReply MocksApi::remove(const ApiState& state, const std::string& name) {
    if (auto environment = protected_environment_name(state)) return mock_refused_protected(*environment);
    std::optional<ApiReply> refusal;
    auto saved = mock::mock_services().edit_file_services(
        [&](const mock::MockServiceMap& flow, const mock::MockServiceMap& file) -> std::optional<mock::MockServiceMap> {
            const bool in_file = file.contains(name);
            if (flow.contains(name) && !in_file) {
                refusal = api_error(409, mock_flow_defined(name, "remove"));
                return std::nullopt;
            }
            if (!in_file) {
                refusal = api_error(404, fmt::format("no mock service '{}' in mocks.json", name));
                return std::nullopt;
            }
            auto changed = file;
            changed.erase(name);
            return changed;
        });
    if (refusal) return std::move(*refusal);
    // A failed save is a 409 here but a 422 in upsert().
    if (!saved) return api_error(409, saved.error().message);
    return mock_ok();
}

// Changes counters and no definitions, so it also works in a protected environment. The lookup
// comes first so that an unknown name gives 404 and not a silent ok.
ApiReply MocksApi::reset(const std::string& name) {
    auto& registry = mock::mock_services();
    if (!registry.find(name)) return api_error(404, fmt::format("no mock service '{}'", name));
    registry.reset_counters(name);
    return mock_ok();
}

void mount_mock_routes(RouteMount& mount) {
    // The definitions lock may be held across a write of mocks.json: every
    // route that reads the definitions waits off the I/O thread.
    mount.on("GET", "/api/mocks", [](RouteCall& call) { return json_response(200, MocksApi::list(call.state)); });
    mount.on("GET", "/api/mocks/calls", [](RouteCall& call) {
        auto query = read_mock_calls_query(call.query);
        if (!query) return std::move(query.error());
        return json_response(200, MocksApi::calls(*query));
    });
    mount.on("DELETE", "/api/mocks/calls", [](RouteCall& call) {
        // The whole query is checked, so a malformed limit stops the clearing even though the
        // limit is not used for it.
        auto query = read_mock_calls_query(call.query);
        if (!query) return std::move(query.error());
        return to_response(MocksApi::clear_calls(*query));
    });
    mount.on("PUT", "/api/mocks/{name}", [](RouteCall& call) {
        // A body that cannot be read is answered here, before upsert() gets to look at the
        // protected environment.
        auto body = read_json_body_value(call.request);
        if (!body) return std::move(body.error());
        return to_response(MocksApi::upsert(call.state, path_value(call, "name"), *body));
    });
    mount.on("DELETE", "/api/mocks/{name}",
             [](RouteCall& call) { return to_response(MocksApi::remove(call.state, path_value(call, "name"))); });
    mount.on("POST", "/api/mocks/{name}/reset",
             [](RouteCall& call) { return to_response(MocksApi::reset(path_value(call, "name"))); });
    mount_mock_endpoint(mount);
}

}  // namespace kelm::api::routes
