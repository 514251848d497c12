/*
 * Checks mock service definitions and converts them to and from JSON. `check_mock_services` takes
 * a whole object of services and passes each entry through three stages: its name, its shape
 * (`from_value`) and its rules (`validate`). The helpers behind `validate` return the text of the
 * first fault or none, and the callers add the endpoint number and service name around it. The
 * result is either a complete map or the list of messages, never a part of the services.
 */
#include "mock/mock_service.hpp"

#include <array>
#include <fmt/format.h>

#include <re2/re2.h>

#include "core/http_syntax.hpp"
#include "core/text.hpp"

namespace kelm::mock {

namespace {

constexpr std::uint64_t max_delay_ms = 120000;
constexpr std::array<std::string_view, 7> method_words = {"GET",   "PUT",    "POST",   "HEAD",
                                                          "PATCH", "DELETE", "OPTIONS"};

// Ignores case and surrounding blanks, so ` get ` passes. Only the check trims and folds; the
// endpoint keeps its method as written.
bool known_method(std::string_view method) {
    const auto trimmed = core::trim_unicode(method);
    if (trimmed == "*") return true;
    const auto upper = core::ascii_upper(trimmed);
    for (auto w : method_words)
        if (upper == w) return true;
    return false;
}

// The reason a response fails its checks, or none.
std::optional<std::string> response_fault(const MockResponse& r) {
    if (r.status < 100 || r.status > 599) return fmt::format("response status {} is not an HTTP status", r.status);
    if (r.delay_ms > max_delay_ms) return std::string("`delay_ms` is at most 120000");
    for (const auto& [name, value] : r.headers)
        if (!core::is_valid_header_name(name)) return fmt::format("bad response header name '{}'", name);
    return std::nullopt;
}

// `every` and `probability` may both be set; only having neither is refused.
std::optional<std::string> fault_fault(const Fault& f) {
    if (!f.every && !f.probability) return std::string("`fault` needs `every` (every n-th call) or `probability`");
    if (f.every && *f.every < 1) return std::string("`fault.every` must be at least 1");
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    if (f.probability && !(*f.probability > 0.0 && *f.probability <= 1.0))
        return std::string("`fault.probability` must be in (0, 1]");
    // Narrower than for an ordinary response: a status of 200 is fine there but refused here.
    if (f.status && (*f.status < 400 || *f.status > 599)) return std::string("`fault.status` must be 400-599");
    if (f.delay_ms && *f.delay_ms > max_delay_ms) return std::string("`fault.delay_ms` is at most 120000");
    return std::nullopt;
}

std::optional<std::string> endpoint_fault(const Endpoint& e) {
    if (!e.path.starts_with('/')) return std::string("`path` must start with '/'");
    if (const auto star = e.path.find('*'); star != std::string::npos && star + 1 != e.path.size())
        return std::string("`*` is only allowed as the last path segment");
    if (!known_method(e.method))
        return fmt::format("unknown method '{}' (GET/POST/PUT/PATCH/DELETE/HEAD/OPTIONS or *)",
                           core::trim_unicode(e.method));
    // These two checks leave exactly one of the forms set, so the `else` branch below has a list
    // that is not empty.
    if (e.response && !e.responses.empty()) return std::string("set `response` or `responses`, not both");
    if (!e.response && e.responses.empty()) return std::string("needs a `response` (or a `responses` list)");
    if (e.response) {
        if (auto why = response_fault(*e.response)) return why;
    } else {
        for (const auto& r : e.responses)
            if (auto why = response_fault(r)) return why;
    }
    // Compiled only to find a bad pattern while the definition is being checked; the compiled
    // object is then dropped. RE2's own logging is off because the error goes into the returned
    // text.
    if (e.body && e.body->regex) {
        re2::RE2::Options options;
        options.set_log_errors(false);
        const re2::RE2 re(*e.body->regex, options);
        if (!re.ok()) return "body.regex: " + re.error();
    }
    if (e.fault) return fault_fault(*e.fault);
    return std::nullopt;
}

}  // namespace

void MockResponse::serialize_json(core::JsonWriter& w) const { core::write(w, *this); }

std::string Endpoint::label() const {
    // An empty name counts as none, so messages fall back to something like `GET /x`.
    if (name && !name->empty()) return *name;
    return method + " " + path;
}

Result<MockService> MockService::from_value(const nlohmann::json& value) {
    return core::read_json_value<MockService>(value);
}

// Stops at the first faulty endpoint and counts from 1, so index 0 is reported as `#1`.
Result<void> MockService::validate() const {
    if (endpoints.empty()) return fail("a mock service needs at least one endpoint");
    for (std::size_t i = 0; i < endpoints.size(); ++i)
        if (auto why = endpoint_fault(endpoints[i]))
            return fail(fmt::format("endpoint #{} ({}): {}", i + 1, endpoints[i].label(), *why));
    return {};
}

bool is_valid_mock_service_name(std::string_view name) {
    // The length is in bytes. A dot is refused only at the front: `a.b` passes, `.erp` does not.
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    // Bytes of non-ASCII characters are above 127 as `unsigned char` and fall outside all the
    // ranges, so such names are refused.
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string mock_service_name_message(std::string_view name) {
    return fmt::format("mock service name '{}' must be 1-64 letters, digits, '-', '_' or '.'", name);
}

std::expected<MockServiceMap, std::vector<std::string>> check_mock_services(const nlohmann::json& value) {
    // A JSON null is not an object either, so it is refused, while `{}` gives an empty map.
    if (!value.is_object())
        return std::unexpected(std::vector<std::string>{"`mocks` must be an object of `{ name: { endpoints: [...] } }`"});
    MockServiceMap services;
    std::vector<std::string> messages;
    // nlohmann keeps object members sorted by name, the order messages go in.
    for (const auto& [name, definition] : value.items()) {
        if (!is_valid_mock_service_name(name)) {
            messages.push_back(mock_service_name_message(name));
            // Each service adds at most one message, as a later stage needs the earlier one to
            // have passed; the loop then goes on to report the other services.
            continue;
        }
        auto service = MockService::from_value(definition);
        if (!service) {
            messages.push_back(fmt::format("mock service '{}': {}", name, service.error().with_path()));
            continue;
        }
        if (auto ok = service->validate(); !ok) {
            messages.push_back(fmt::format("mock service '{}': {}", name, ok.error().message));
            continue;
        }
        services.emplace(name, std::move(*service));
    }
    if (!messages.empty()) return std::unexpected(std::move(messages));
    return services;
}

// The registry compares these values to decide whether a definition changed, so a field left out
// here would change without restarting the counters.
nlohmann::json mock_service_json(const MockService& service) { return core::to_json_value(service); }

std::string write_mock_services(const MockServiceMap& services, int indent) {
    std::string out;
    core::JsonWriter w(out, indent);
    core::write(w, services);
    return out;
}

}  // namespace kelm::mock
