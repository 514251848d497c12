// Sessions and polled reads of the OPC UA client adapter.
#include "sources/opcua/opcua_adapter.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <opcua/status.hpp>

#include "core/module_logger.hpp"
#include "core/steady_after.hpp"
#include "core/text.hpp"
#include "sources/opcua/endpoint_checks.hpp"

namespace kelm::sources::opcua {

namespace ua = ::kelm::opcua;

namespace {

constexpr const char* kLogTarget = "kelm_loom::adapters::opcua";

// The switch has no default, and a value without a case ends at the None URI below it, so a policy
// added to the enum needs a case here as well.
std::string policy_uri(SecurityPolicy policy) {
    constexpr std::string_view prefix = "http://opcfoundation.org/UA/SecurityPolicy#";
    switch (policy) {
        case SecurityPolicy::none: return ua::kSecurityPolicyNone;
        case SecurityPolicy::basic128rsa15: return fmt::format("{}Basic128Rsa15", prefix);
        case SecurityPolicy::basic256: return fmt::format("{}Basic256", prefix);
        case SecurityPolicy::basic256sha256: return fmt::format("{}Basic256Sha256", prefix);
        case SecurityPolicy::aes128sha256rsaoaep: return fmt::format("{}Aes128_Sha256_RsaOaep", prefix);
        case SecurityPolicy::aes256sha256rsapss: return fmt::format("{}Aes256_Sha256_RsaPss", prefix);
    }
    return ua::kSecurityPolicyNone;
}

// As with the policies, a mode without a case would come out as none.
ua::MessageSecurityMode mode_of(SecurityMode mode) {
    switch (mode) {
        case SecurityMode::none: return ua::MessageSecurityMode::none;
        case SecurityMode::sign: return ua::MessageSecurityMode::sign;
        case SecurityMode::sign_and_encrypt: return ua::MessageSecurityMode::sign_and_encrypt;
    }
    return ua::MessageSecurityMode::none;
}

std::optional<std::string> first_config_error(const OpcuaEndpoint& endpoint) {
    if (auto checked = check_opcua_endpoints(endpoint); !checked) return checked.error().message;
    return std::nullopt;
}

}  // namespace

// The span is cut to whole milliseconds before it is added, so 1900 microseconds count as 1
// millisecond.
SteadyTime opcua_deadline(std::chrono::steady_clock::duration span, SteadyTime from) {
    return core::steady_after(std::chrono::duration_cast<std::chrono::milliseconds>(span), from);
}

// Waiting time after the given number of failures in a row: 1, 2, 4, 8 and 16 seconds for 1 to 5,
// then 30 seconds, because the sixth step of 32 seconds is capped. Zero is treated like one.
// Limiting the shift to 5 keeps it valid for any count.
std::chrono::milliseconds opcua_reconnect_backoff(std::uint32_t failures) {
    const std::uint32_t shift = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 5);
    return std::min(std::chrono::milliseconds(1000LL << shift), std::chrono::milliseconds(30000));
}

// Builds the state even for settings that fail the checks. The failure is kept in config_error,
// read_items stays empty, and read_endpoint then reports the endpoint offline, so one bad endpoint
// does not keep the others from running.
OpcuaEndpointState OpcuaEndpointState::create(const OpcuaEndpoint& endpoint) {
    OpcuaEndpointState s;
    s.settings = std::make_shared<const OpcuaEndpoint>(endpoint);
    s.config_error = first_config_error(endpoint);
    if (!s.config_error) {
        if (auto ids = resolve_opcua_nodes(endpoint)) {
            for (auto& id : *ids) {
                ua::ReadValueId item;
                item.node_id = std::move(id);
                // Items are added in node order, so read_items[i] belongs to settings->nodes[i].
                // read_endpoint relies on this when it names an alias or hands the values to the
                // record builder.
                s.read_items.push_back(std::move(item));
            }
        }
        if (endpoint.mode == OpcuaReadMode::subscribe) {
            s.subscription_state = SubscriptionWanted{};
            s.subscription_buffer = std::make_shared<SubscriptionBuffer>();
        }
    }
    s.request_timeout = core::steady_span(endpoint.request_timeout_ms.value_or(5000));
    s.connect_timeout = core::steady_span(endpoint.connect_timeout_ms.value_or(10000));
    s.interval = core::steady_span(endpoint.interval_ms.value_or(1000));
    // At least 1, since read_endpoint advances by this amount and a step of zero would keep its
    // loop from ending.
    s.read_size = static_cast<std::size_t>(std::max<std::uint64_t>(endpoint.max_nodes_per_read.value_or(100), 1));
    return s;
}

// A refused subscription is reported along with the latest error, joined by "; ", so neither hides
// the other. Without a refusal the result is last_error, which may be empty.
std::optional<std::string> OpcuaEndpointState::status_text() const {
    const auto* refused = std::get_if<SubscriptionRefused>(&subscription_state);
    if (refused && last_error) return fmt::format("{}; {}", refused->text, *last_error);
    if (refused) return refused->text;
    return last_error;
}

// An empty clock is replaced by the steady clock. The clock drives the read interval and the
// reconnect backoff, while time-outs on network calls are checked against the real steady clock,
// so a supplied clock does not shorten them.
OpcuaAdapter::OpcuaAdapter(const std::vector<OpcuaEndpoint>& endpoints, Clock clock, std::filesystem::path pki_dir)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      pki_dir_(std::move(pki_dir)) {
    endpoints_.reserve(endpoints.size());
    for (const auto& e : endpoints) endpoints_.push_back(OpcuaEndpointState::create(e));
}

OpcuaAdapter::~OpcuaAdapter() = default;

// Opens no connection; read_endpoint does that through ensure_session when it first reads.
Result<void> OpcuaAdapter::start() {
    core::module_logger(kLogTarget)->info("OPC-UA adapter starting with {} endpoints", endpoints_.size());
    return {};
}

Result<void> OpcuaAdapter::stop() {
    for (auto& e : endpoints_) {
        close_session(e);
        e.connected = false;
        core::module_logger(kLogTarget)->debug("OPC-UA disconnected from {}", e.settings->id);
    }
    core::module_logger(kLogTarget)->info("OPC-UA adapter stopped");
    return {};
}

// Visits the endpoints one after another and succeeds even when some are offline, since a failed
// read becomes an offline record instead of an error. An endpoint with a config error goes through
// read_endpoint whatever its mode, because that is where the error is turned into a record.
Result<Records> OpcuaAdapter::poll() {
    Records out;
    for (auto& e : endpoints_) {
        if (!e.config_error && !std::holds_alternative<SubscriptionPollMode>(e.subscription_state)) {
            auto records = poll_subscription(e);
            for (auto& r : records) out.push_back(std::move(r));
        } else if (auto record = read_endpoint(e)) {
            out.push_back(std::move(*record));
        }
    }
    return out;
}

void OpcuaAdapter::close_session(OpcuaEndpointState& state) {
    // Moving the pointer out first leaves the state without a session before close is called, and
    // a second call finds nothing to close. A live subscription ends with its session, so it goes
    // back to wanted; a refused one keeps its state and text.
    auto session = std::move(state.session);
    if (session) session->close(opcua_deadline(state.request_timeout));
    if (std::holds_alternative<SubscriptionSubscribed>(state.subscription_state)) {
        state.subscription_state = SubscriptionWanted{};
    }
}

Result<void> OpcuaAdapter::ensure_session(OpcuaEndpointState& state) {
    if (state.session && state.session->is_open()) return {};
    // A session whose event loop gave up: its subscription went with it.
    if (state.session) close_session(state);
    const OpcuaEndpoint& endpoint = *state.settings;
    // During the backoff no connection is tried, and the previous error text is returned again.
    // The endpoint thus keeps showing why it is offline instead of a bare waiting message, which
    // is used only when no error is stored.
    if (state.next_connect_attempt && clock_() < *state.next_connect_attempt) {
        return fail(state.last_error.value_or(fmt::format("Reconnect backoff for {}", endpoint.id)));
    }
    // One full connection attempt as a lambda, so that its many early returns all reach the
    // failure counting below. This includes refused settings and a certificate store that does not
    // open.
    auto attempt = [&]() -> Result<std::unique_ptr<ua::Client>> {
        auto security = resolve_endpoint_security(endpoint);
        if (!security) return fail(security.error());
        auto credentials = check_endpoint_credentials(endpoint, security->policy == SecurityPolicy::none);
        if (!credentials) return fail(credentials.error());
        // One deadline covers both locating the endpoint and opening the session, so time spent on
        // the first is missing for the second.
        const auto deadline = opcua_deadline(state.connect_timeout);
        ua::ClientSettings settings;
        settings.endpoint_url = std::string(core::trim_unicode(endpoint.endpoint));
        settings.security_policy_uri = policy_uri(security->policy);
        settings.security_mode = mode_of(security->mode);
        if (*credentials)
            settings.credentials = ua::UserCredentials{(*credentials)->username, (*credentials)->password};
        // The request header carries the time-out as 32-bit milliseconds, and
        // the client adds it to the clock: longer is held at that field's end.
        settings.request_timeout =
            std::min(std::chrono::duration_cast<std::chrono::milliseconds>(state.request_timeout),
                     std::chrono::milliseconds(std::numeric_limits<std::uint32_t>::max()));
        // Three intervals in floating point, which cannot wrap.
        const auto interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.interval).count();
        // The session should outlast several read intervals: an interval of 1000 ms gives the
        // minimum of 60000 ms, one of 30000 ms gives 90000 ms.
        settings.session_timeout_ms = std::max(60000.0, 3.0 * static_cast<double>(interval_ms));
        settings.trust_all_server_certs = endpoint.trust_all_server_certs;
        // The operator's consent to a password in clear also covers a server
        // whose token policy asks for it over a channel that is only signed.
        settings.allow_clear_password = endpoint.allow_insecure_credentials;
        // The callback holds its own copy of the id, so it does not depend on the endpoint's
        // settings staying alive.
        settings.warn = [id = endpoint.id](const std::string& text) {
            core::module_logger(kLogTarget)->warn("OPC-UA endpoint {}: {}", id, text);
        };
        // Secured channels and encrypted passwords need our certificate.
        if (security->policy != SecurityPolicy::none || *credentials) {
            auto store = certificate_store();
            if (!store) return fail(Error("Failed to create OPC-UA client").caused_by(store.error().chain()));
            settings.pki = *store;
        }
        auto located = ua::Client::locate(settings, deadline);
        if (!located) {
            // BadTimeout counts as our own time-out only once the deadline has passed. If it comes
            // earlier, the error's own text is reported as the cause.
            if (located.error().status == ua::status::BadTimeout && std::chrono::steady_clock::now() >= deadline) {
                return fail(fmt::format("timeout locating endpoint {}", endpoint.endpoint));
            }
            return fail(Error(fmt::format("Failed to connect to OPC-UA endpoint {}", endpoint.id))
                            .caused_by(located.error().text()));
        }
        auto client = ua::Client::open(settings, std::move(*located), deadline);
        if (client) return std::move(*client);
        // The secure channel and the session: a refused certificate shows here.
        const bool hint = security->policy != SecurityPolicy::none && !endpoint.trust_all_server_certs;
        const std::string dir = pki_dir_.string();
        const std::string cause =
            client.error().status == ua::status::BadTimeout && std::chrono::steady_clock::now() >= deadline
                ? std::string("timeout waiting for session activation")
                : fmt::format("session event loop ended before connecting ({})", client.error().text());
        return fail(Error(fmt::format("OPC-UA endpoint {} not connected{}", endpoint.id,
                                      hint ? fmt::format(" (if the server certificate is untrusted, move it from "
                                                         "{}/rejected to {}/trusted)",
                                                         dir, dir)
                                           : std::string()))
                        .caused_by(cause));
    };
    auto client = attempt();
    if (!client) {
        // Stops at the largest value, because wrapping round to 0 would bring the backoff back to
        // one second.
        if (state.connect_failures < UINT32_MAX) ++state.connect_failures;
        // The wait is counted from the end of the attempt, so a slow failure does not use up its
        // own backoff.
        state.next_connect_attempt = clock_() + opcua_reconnect_backoff(state.connect_failures);
        return fail(client.error());
    }
    state.connect_failures = 0;
    state.next_connect_attempt.reset();
    state.session = std::move(*client);
    core::module_logger(kLogTarget)->info("OPC-UA connected to {}", endpoint.id);
    return {};
}

// Opened on first need and then shared by all endpoints of the adapter. A failure is not stored,
// so a later connection attempt tries to open it again.
Result<std::shared_ptr<const ua::CertificateStore>> OpcuaAdapter::certificate_store() {
    if (pki_) return pki_;
    auto store = ua::CertificateStore::open(pki_dir_, ua::Identity{"urn:kelm-loom", "KelmLoom"});
    if (!store) return fail(store.error().text());
    pki_ = std::make_shared<const ua::CertificateStore>(std::move(*store));
    return pki_;
}

// Marks the endpoint offline and keeps the text for the status and for ensure_session to repeat.
// last_read and data_points stay as they were, so the last good read remains visible.
core::CanonicalMachineData OpcuaAdapter::opcua_offline_record(OpcuaEndpointState& state, const std::string& text) {
    core::module_logger(kLogTarget)->warn("OPC-UA endpoint {} read failed: {}", state.settings->id, text);
    state.connected = false;
    state.last_error = text;
    return core::offline_record("opcua", state.settings->id, state.settings->name, text);
}

// Updates the status on each call but returns a record at most once per interval. It shares
// last_attempt with read_endpoint, so either one holds back the other.
std::optional<core::CanonicalMachineData> OpcuaAdapter::throttled_offline_record(OpcuaEndpointState& state,
                                                                                 const std::string& text) {
    const auto now = clock_();
    if (state.last_attempt && now - *state.last_attempt < state.interval) {
        state.connected = false;
        state.last_error = text;
        return std::nullopt;
    }
    state.last_attempt = now;
    return opcua_offline_record(state, text);
}

std::optional<core::CanonicalMachineData> OpcuaAdapter::read_endpoint(OpcuaEndpointState& state) {
    const auto now = clock_();
    if (state.last_attempt && now - *state.last_attempt < state.interval) return std::nullopt;
    // Set before anything can fail, so failures are spaced by the interval too, and a bad
    // configuration yields one offline record per interval.
    state.last_attempt = now;
    const OpcuaEndpoint& endpoint = *state.settings;
    if (state.config_error) {
        return opcua_offline_record(state,
                                    fmt::format("Invalid OPC-UA config for {}: {}", endpoint.id, *state.config_error));
    }
    if (auto session = ensure_session(state); !session) return opcua_offline_record(state, session.error().chain());

    std::vector<NodeValue> values(state.read_items.size());
    std::vector<std::string> read_errors;
    bool broken = false;
    // Reads in blocks of read_size: 250 nodes with a size of 100 give 0..100, 100..200 and
    // 200..250, where the end is not included. A broken session ends the loop, and nodes not
    // reached keep their default values.
    for (std::size_t start = 0; start < state.read_items.size() && !broken; start += state.read_size) {
        const std::size_t end = std::min(start + state.read_size, state.read_items.size());
        const auto items = std::span<const ua::ReadValueId>(state.read_items).subspan(start, end - start);
        // One second longer than the request time-out given to the client, which leaves the
        // client's own time-out room to come first.
        const auto deadline =
            opcua_deadline(state.request_timeout, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        auto result = state.session->read(items, deadline);
        if (!result) {
            if (result.error().status == ua::status::BadTimeout && std::chrono::steady_clock::now() >= deadline) {
                read_errors.push_back(fmt::format("read of nodes {}..{} timed out", start, end));
                broken = true;
            } else {
                read_errors.push_back(
                    fmt::format("read of nodes {}..{} failed: {}", start, end, result.error().text()));
                // BadTooManyOperations rejects only this block, so the session is kept and the
                // next block is tried. Other failures give the session up.
                broken = result.error().status != ua::status::BadTooManyOperations;
            }
            continue;
        }
        for (std::size_t i = start; i < end; ++i) {
            const std::size_t k = i - start;
            // The server's answer may be shorter than the request; each node without a result is
            // noted by its alias.
            if (k < result->size()) {
                values[i] = node_value_from((*result)[k]);
            } else {
                read_errors.push_back(fmt::format("no result for '{}'", endpoint.nodes[i].alias));
            }
        }
    }
    // Closing here makes the next read connect anew. Values from blocks that succeeded before the
    // break still go into the record below.
    if (broken) close_session(state);

    const auto build_time = core::Instant::now();
    OpcuaBuild built = build_opcua_record(endpoint, values, build_time);
    // Without a record the whole read counts as failed. The reason given is the first read error,
    // else the first bad status, else "no data".
    if (!built.record) {
        std::string reason = !read_errors.empty()    ? read_errors.front()
                             : !built.listed.empty() ? fmt::format("bad status {}", built.listed.front())
                                                     : std::string("no data");
        return opcua_offline_record(state, fmt::format("All OPC-UA reads failed for {}: {}", endpoint.id, reason));
    }
    state.connected = true;
    state.last_read = core::format_rfc3339_offset(build_time);
    // Written on success too, so an error text about single nodes can stand beside connected =
    // true.
    state.last_error = unreadable_text(endpoint, built, read_errors.empty() ? std::string() : read_errors.front());
    state.data_points += built.carried;
    return std::move(built.record);
}

// Sums up all endpoints: connected if at least one is, the latest last_read, the total of the data
// points, and the first status text in list order. Read times are compared as formatted text.
AdapterDescriptor OpcuaAdapter::descriptor() const {
    AdapterDescriptor d;
    d.source = "opcua";
    d.id = name();
    for (const auto& s : endpoints_) {
        d.connected = d.connected || s.connected;
        if (s.last_read && (!d.last_read || *s.last_read > *d.last_read)) d.last_read = s.last_read;
        if (!d.last_error) d.last_error = s.status_text();
        d.data_points += s.data_points;
    }
    return d;
}

// One entry per endpoint in list order, including those with a config error.
std::vector<DeviceDescriptor> OpcuaAdapter::device_descriptors() const {
    std::vector<DeviceDescriptor> out;
    out.reserve(endpoints_.size());
    for (const auto& s : endpoints_) {
        out.push_back(DeviceDescriptor{.source = "opcua",
                                       .id = s.settings->id,
                                       .connected = s.connected,
                                       .last_read = s.last_read,
                                       .last_error = s.status_text(),
                                       .data_points = s.data_points});
    }
    return out;
}

}  // namespace kelm::sources::opcua
