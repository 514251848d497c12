/*
 * Brings the OPC UA server up and down. Starting checks the settings, binds the listening socket,
 * prepares the certificate, builds the endpoints and the address space, and then starts two
 * threads: one serves clients, the other takes records from the data hub and writes them into the
 * address space that both share. The returned handle holds both threads and must go to
 * stop_opcua_server to end them. A single slot for the whole process, guarded by a mutex,
 * publishes the status once both threads have been started, and stopping empties it first.
 */
#include "opcua_server/runtime/opcua_server_runtime.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"
#include "core/thread_start.hpp"
#include "core/utf8.hpp"
#include "opcua/pki.hpp"
#include "opcua/status.hpp"
#include "opcua_server/server_checks.hpp"

namespace kelm::opcua_server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPolicyPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";
constexpr std::int64_t kRenewWithinSeconds = 2'592'000;  // 30 days

// Guards slot_value, which OpcuaServerSlot sets and clears while other threads may ask for the
// status. The published status holds a reference to the server and its counters, so they live at
// least until the slot is cleared or set anew.
std::mutex slot_mutex;
std::shared_ptr<const OpcuaServerStatus> slot_value;

// Ties a configured policy to its two spellings. They differ in more than case: the endpoint id
// uses hyphens, as in "Aes128-Sha256-RsaOaep", while the policy URI uses underscores, so neither
// can be derived from the other by changing case.
struct PolicyNames {
    ServerSecurityPolicy policy;
    const char* stack_name;  // the name the endpoint id is made of
    const char* uri_suffix;
};

constexpr PolicyNames kPolicies[] = {
    {ServerSecurityPolicy::basic256sha256, "Basic256Sha256", "Basic256Sha256"},
    {ServerSecurityPolicy::aes128sha256rsaoaep, "Aes128-Sha256-RsaOaep", "Aes128_Sha256_RsaOaep"},
    {ServerSecurityPolicy::aes256sha256rsapss, "Aes256-Sha256-RsaPss", "Aes256_Sha256_RsaPss"},
    {ServerSecurityPolicy::none, "None", "None"},
};

const PolicyNames& names_of(ServerSecurityPolicy p) {
    for (const auto& n : kPolicies) {
        if (n.policy == p) return n;
    }
    return kPolicies[3];
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string address_text(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof(host));
        return fmt::format("[{}]:{}", host, ntohs(a6.sin6_port));
    }
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &a4.sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(a4.sin_port));
}

std::uint16_t port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Binds and listens; the socket, or the system's reason.
std::expected<int, std::string> bind_listener(const std::string& host, std::uint16_t port, sockaddr_storage& bound) {
    // With AF_UNSPEC a name such as "localhost" can resolve to IPv6 and IPv4 addresses. They are
    // tried in the order the system returns them, and the first one that can be both bound and
    // listened on is used.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return std::unexpected(std::string(::gai_strerror(rc)));
    }
    std::string reason = "no address";
    int fd = -1;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) break;
        // The reason is taken before the socket is closed, because close may change errno. If no
        // address works, the caller gets the reason of the last one tried.
        reason = fmt::format("{} (os error {})", std::strerror(errno), errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) return std::unexpected(reason);
    // Asks the system which address was really bound. For port 0 this is the only way to learn the
    // port the system chose, and the advertised URL is built from it.
    socklen_t length = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return fd;
}

// Runs the work on a thread of its own and gives back the thread with a future that becomes ready
// when the work has returned. A thread cannot be joined with a time limit, so the future is what
// lets stop_opcua_server wait for a limited time first.
ServerTask spawn(std::function<void()> work) {
    std::promise<void> done;
    ServerTask task;
    task.ended = done.get_future();
    task.thread = core::start_thread([work = std::move(work), done = std::move(done)]() mutable {
        work();
        done.set_value();
    });
    return task;
}

}  // namespace

// The session count is read from the server's own CurrentSessionCount node, and it stays 0 when
// there is no server, no such node or a value of another type. Without counters the totals come
// from a local set of zeros, so the same keys are present in either case. The counters are loaded
// one by one, so they need not all belong to the same moment.
nlohmann::json opcua_server_status_json(const OpcuaServerStatus& status) {
    std::uint32_t sessions = 0;
    if (status.server) {
        if (auto node = status.server->address_space()->find(opcua::NodeId{0, opcua::ns0::CurrentSessionCount});
            node && node->value.value && !node->value.value->values.empty()) {
            if (const auto* n = std::get_if<std::uint32_t>(&node->value.value->values[0])) sessions = *n;
        }
    }
    const OpcuaServerCounters empty;
    const OpcuaServerCounters& c = status.counters ? *status.counters : empty;
    nlohmann::json out = nlohmann::json::object();
    out["enabled"] = true;
    out["endpoint"] = status.endpoint_url;
    out["bind"] = status.bind;
    out["loopback_only"] = status.loopback_only;
    out["security_policies"] = status.security_policies;
    out["anonymous"] = status.anonymous;
    out["users"] = status.users;
    out["read_only"] = true;
    out["sessions"] = sessions;
    out["devices"] = c.devices.load();
    out["variables"] = c.variables.load();
    out["records"] = c.records.load();
    out["lagged_records"] = c.lagged_records.load();
    out["skipped"] = c.skipped.load();
    return out;
}

void OpcuaServerSlot::set(std::shared_ptr<const OpcuaServerStatus> status) {
    std::lock_guard lock(slot_mutex);
    slot_value = std::move(status);
}

void OpcuaServerSlot::clear() {
    std::lock_guard lock(slot_mutex);
    slot_value.reset();
}

// The JSON is built with the lock held, so a clear or set waits until it is finished. Returns
// nothing while no server is published.
std::optional<nlohmann::json> OpcuaServerSlot::status_json() {
    std::lock_guard lock(slot_mutex);
    if (!slot_value) return std::nullopt;
    return opcua_server_status_json(*slot_value);
}

Error opcua_build_error(std::string error) {
    return Error(fmt::format("opcua_server: cannot build the server: {}", error));
}

std::shared_ptr<TagNodeManager> find_tag_node_manager(const std::vector<std::shared_ptr<NodeManager>>& managers) {
    for (const auto& m : managers) {
        // The cast alone would also accept a class derived from TagNodeManager. The comparison of
        // typeid limits the match to that exact class.
        if (auto tags = std::dynamic_pointer_cast<TagNodeManager>(m); tags && typeid(*m) == typeid(TagNodeManager)) {
            return tags;
        }
    }
    return nullptr;
}

// The host clients are told to connect to, which may differ from the one bound. A configured name
// goes first, unless it is blank. A wildcard address means "all interfaces" and is nothing a
// client can connect to, so the machine's host name takes its place, or "localhost" if that cannot
// be read.
std::string advertised_host(const OpcuaServerConfig& config, const std::string& configured_host) {
    std::string host;
    if (config.advertised_host && !core::trim_unicode(*config.advertised_host).empty()) {
        host = std::string(core::trim_unicode(*config.advertised_host));
    } else if (configured_host == "0.0.0.0" || configured_host == "::") {
        char name[256] = {};
        host = ::gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0' ? std::string(name) : "localhost";
    } else {
        host = configured_host;
    }
    // An IPv6 host needs brackets in a URL, since the port follows after a colon: "::1" becomes
    // "[::1]". One that already starts with a bracket is left as it is.
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    return host;
}

// A configured URI is used as it stands, apart from the blanks around it. Otherwise the URI is
// made from the connector's name, with characters other than ASCII letters, digits, "-", "." and
// "_" replaced: " Plant A/1 " gives "urn:kelm-loom:Plant-A-1", and a blank name gives
// "urn:kelm-loom:server". The certificate is checked against this URI, so renaming the connector
// leads to a new certificate when no URI is configured.
std::string application_uri(const OpcuaServerConfig& config, const std::string& connector_name) {
    if (config.application_uri && !core::trim_unicode(*config.application_uri).empty()) {
        return std::string(core::trim_unicode(*config.application_uri));
    }
    const std::string_view trimmed = core::trim_unicode(connector_name);
    std::string name;
    for (std::size_t i = 0; i < trimmed.size();) {
        const char c = trimmed[i];
        const bool keep = (static_cast<unsigned char>(c) < 128 && std::isalnum(static_cast<unsigned char>(c)) != 0) ||
                          c == '-' || c == '.' || c == '_';
        name += keep ? c : '-';
        // One "-" per character, however many bytes it takes; a byte of no
        // valid sequence counts as one.
        const auto [need, good] = core::utf8_sequence_at(trimmed, i);
        i += need != 0 && good == need ? need : 1;
    }
    return "urn:kelm-loom:" + (name.empty() ? std::string("server") : name);
}

// A relative directory is placed below the data directory and an absolute one is used unchanged. A
// missing or blank setting gives "opcua-server-pki" below the data directory. Nothing is created
// here.
fs::path pki_directory(const OpcuaServerConfig& config, const fs::path& data_dir) {
    fs::path dir = config.pki_dir && !core::trim_unicode(*config.pki_dir).empty()
                       ? fs::path(std::string(core::trim_unicode(*config.pki_dir)))
                       : fs::path("opcua-server-pki");
    return dir.is_relative() ? data_dir / dir : dir;
}

// Tells why the stored certificate has to be replaced, or nothing if it can stay. A file that
// cannot be read also gives nothing, so a first start with no certificate logs no warning. The
// text continues the caller's log line after the path, as in "expires ..." or "unreadable".
std::optional<std::string> certificate_renewal_reason(const fs::path& path, const std::string& uri,
                                                      std::chrono::system_clock::time_point now) {
    const auto bytes = core::read_file_bytes(path.string());
    if (!bytes) return std::nullopt;
    const std::vector<std::uint8_t> der(bytes->begin(), bytes->end());
    auto info = opcua::inspect_certificate(der);
    if (!info) return "unreadable";
    if (std::find(info->uris.begin(), info->uris.end(), uri) == info->uris.end()) {
        return fmt::format("does not match application URI {}", uri);
    }
    if (!info->not_after) return "has no readable validity";
    const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Renewal comes 30 days ahead of the end: a certificate with 29 days left is replaced at this
    // start, one with 31 days is kept. The check runs only when the server starts.
    if (*info->not_after <= now_seconds + kRenewWithinSeconds) {
        return fmt::format("expires {}", core::format_rfc3339(core::Instant{*info->not_after, 0}));
    }
    return std::nullopt;
}

// Makes one endpoint for each pair of policy and mode, except that the policy "none" gives a
// single endpoint whatever the modes are. Basic256Sha256 and None with both modes give the ids
// "basic256sha256_sign", "basic256sha256_sign_encrypt" and "none". If either list cannot be
// parsed, the result is empty.
std::vector<opcua::ServerEndpoint> server_endpoints(const OpcuaServerConfig& config) {
    std::vector<opcua::ServerEndpoint> out;
    auto policies = parse_security_policies(config.security_policies);
    auto modes = parse_security_modes(config.security_modes);
    if (!policies || !modes) return out;
    for (auto p : *policies) {
        const auto& names = names_of(p);
        const std::string uri = std::string(kPolicyPrefix) + names.uri_suffix;
        // There is nothing to sign or encrypt with here, so the modes do not apply. When users are
        // configured, this endpoint additionally names Basic256Sha256 in its last field, which the
        // secured endpoints leave empty.
        if (p == ServerSecurityPolicy::none) {
            out.push_back(opcua::ServerEndpoint{
                "none", opcua::kSecurityPolicyNone, opcua::MessageSecurityMode::none,
                config.users.empty() ? std::string() : std::string(kPolicyPrefix) + "Basic256Sha256"});
            continue;
        }
        for (auto m : *modes) {
            const bool sign = m == ServerSecurityMode::sign;
            out.push_back(opcua::ServerEndpoint{
                lower(names.stack_name) + (sign ? "_sign" : "_sign_encrypt"), uri,
                sign ? opcua::MessageSecurityMode::sign : opcua::MessageSecurityMode::sign_and_encrypt, ""});
        }
    }
    return out;
}

// Applies records until it is told to stop or the hub closes. Each wait lasts at most 50 ms, so
// the stop flag is noticed even when no records arrive. Once the flag is set, at most one more
// record is taken after the current one. Only this task writes machine records, so the maps in the
// state need no lock of their own.
void run_hub_task(MachineAddressSpace& state, core::BroadcastReceiver<core::CanonicalMachineData>& hub,
                  const std::atomic<bool>& stop) {
    std::mt19937 random(std::random_device{}());
    for (;;) {
        // Which of the two is looked at first changes at random, so neither starves.
        const bool stop_first = (random() & 1u) != 0;
        if (stop_first && stop.load()) return;
        auto got = hub.recv_for(std::chrono::milliseconds(50));
        if (auto* record = std::get_if<core::CanonicalMachineData>(&got)) {
            build_opcua_address_space(state, *record);
        } else if (auto* lagged = std::get_if<core::Lagged>(&got)) {
            // The receiver was too slow and missed this many records. They are not fetched again:
            // the variables keep their values until a later record of the same machine brings new
            // ones.
            state.counters->lagged_records += lagged->missed;
            core::module_logger("kelm_loom::opcua_server")
                ->warn("OPC-UA server fell {} records behind the data hub", lagged->missed);
        } else if (std::holds_alternative<core::Closed>(got)) {
            return;
        }
        if (!stop_first && stop.load()) return;
    }
}

Result<OpcuaServerHandle> start_opcua_server(const OpcuaServerConfig& config, const std::string& connector_name,
                                             const fs::path& data_dir,
                                             core::BroadcastReceiver<core::CanonicalMachineData> hub) {
    if (auto valid = validate_server_settings(config); !valid) return fail(valid.error());
    auto warnings = check_server_exposure(config);
    if (!warnings) return fail(warnings.error());
    // Settings that are risky but allowed are only logged, while an error from the exposure check
    // ends the start before any socket is opened.
    for (const auto& w : *warnings) core::module_logger("kelm_loom::opcua_server")->warn("SECURITY: {}", w);

    auto endpoint = opcua_server_endpoint_url(config.endpoint);
    if (!endpoint) return fail(endpoint.error());
    // The brackets of an IPv6 host belong to the URL form, and getaddrinfo expects the bare
    // address, so "[::1]" is bound as "::1". advertised_host puts them back for the URL.
    std::string host = endpoint->host;
    while (host.starts_with('[')) host.erase(0, 1);
    while (host.ends_with(']')) host.pop_back();

    sockaddr_storage bound{};
    auto listener = bind_listener(host, endpoint->port, bound);
    if (!listener) {
        Error e(fmt::format("opcua_server: cannot bind {}", config.endpoint));
        return fail(e.caused_by(listener.error()));
    }
    // The socket is closed when its last holder lets go. Until the handle exists that is this
    // function, so each failing return below closes it. Later the handle and the server thread
    // both hold it, and the descriptor cannot be closed and reused while the thread still runs on
    // it.
    auto listener_fd = std::shared_ptr<int>(new int(*listener), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    const std::string bind = address_text(bound);
    // Taken from the bound address and not from the configuration, so the URL is right even if the
    // system chose the port.
    const std::uint16_t port = port_of(bound);
    const std::string url = fmt::format("opc.tcp://{}:{}/", advertised_host(config, host), port);
    const std::string uri = application_uri(config, connector_name);
    const std::string application_name(core::trim_unicode(config.application_name));

    const fs::path pki_dir = pki_directory(config, data_dir);
    std::error_code ec;
    fs::create_directories(pki_dir, ec);
    if (ec) {
        Error e(fmt::format("opcua_server: cannot create {}", pki_dir.string()));
        return fail(e.caused_by(ec.message()));
    }
    const fs::path cert_path = pki_dir / "own" / "cert.der";
    if (auto reason = certificate_renewal_reason(cert_path, uri, std::chrono::system_clock::now())) {
        core::module_logger("kelm_loom::opcua_server")
            ->warn("OPC-UA server certificate {} {}: generating a new one (clients must trust it again)",
                   cert_path.string(), *reason);
        // The certificate and its private key are removed as a pair, since a new key would not
        // match the old certificate. This has to come before the store is opened below, which
        // otherwise would find the old pair.
        fs::remove(cert_path, ec);
        fs::remove(pki_dir / "private" / "private.pem", ec);
    }

    opcua::ServerConfig stack;
    stack.application_name = application_name;
    stack.application_uri = uri;
    stack.product_uri = "urn:kelm-loom:opcua-server";
    stack.endpoint_url = url;
    stack.trust_all_client_certs = config.trust_client_certs;
    // The setting is capped at 1,000,000 before it is narrowed to 32 bits. A larger 64-bit number
    // would otherwise lose its upper bits, and the addition below could wrap around.
    stack.limits.max_sessions = static_cast<std::uint32_t>(std::min<std::uint64_t>(config.max_sessions, 1'000'000));
    // Room for every session's connection and a few more for discovery and reconnects.
    stack.limits.max_connections = stack.limits.max_sessions + 10;
    stack.endpoints = server_endpoints(config);
    if (config.anonymous) stack.logins.push_back(opcua::ServerLogin{"ANONYMOUS", true, "", ""});
    for (const auto& user : config.users) {
        stack.logins.push_back(opcua::ServerLogin{"user_" + user.name, false, user.name, user.password});
    }
    stack.warn = [](const std::string& w) {
        core::module_logger("kelm_loom::opcua_server")->warn("OPC-UA server: {}", w);
    };
    auto store = opcua::CertificateStore::open(pki_dir, opcua::Identity{uri, application_name}, "private.pem");
    // Has to be worked out before the configuration is moved into the server. Without a
    // certificate store the start goes on only if all endpoints are unsecured.
    const bool secured = std::any_of(stack.endpoints.begin(), stack.endpoints.end(),
                                     [](const auto& e) { return e.security_policy_uri != opcua::kSecurityPolicyNone; });
    if (store) {
        stack.pki = std::make_shared<opcua::CertificateStore>(std::move(*store));
    } else if (secured) {
        return fail(
            fmt::format("opcua_server: no application certificate in {} and none could be generated (is the directory "
                        "writable?); secured endpoints cannot work",
                        pki_dir.string()));
    }

    const std::string namespace_uri(core::trim_unicode(config.namespace_uri));
    auto space = std::make_shared<opcua::AddressSpace>();
    // Index 1 is the server's own application URI, as clients expect; the
    // machines' namespace follows it (2, unless it is that same URI).
    space->add_namespace(uri);
    space->add_namespace(namespace_uri);
    const std::vector<std::shared_ptr<NodeManager>> managers{std::make_shared<CoreNodeManager>(),
                                                             std::make_shared<TagNodeManager>(namespace_uri, space)};
    auto server = std::make_shared<opcua::Server>(std::move(stack), space);
    auto tags = find_tag_node_manager(managers);
    if (!tags) return fail("opcua_server: node manager missing");
    // Looked up by its URI, because the index depends on what was registered before. The machine
    // variables get this index in their node ids.
    auto ns = tags->space()->namespace_index(namespace_uri);
    if (!ns) return fail("opcua_server: namespace not registered");

    auto state = std::make_shared<MachineAddressSpace>();
    state->space = tags->space();
    state->namespace_index = *ns;
    state->max_devices = config.max_devices;
    state->max_metadata_per_device = config.max_metadata_per_device;
    // Shared by the handle and the hub thread, so the flag outlives whichever of the two goes
    // first.
    auto stop = std::make_shared<std::atomic<bool>>(false);

    OpcuaServerHandle handle;
    handle.endpoint_url = url;
    handle.bind = bind;
    handle.stop = stop;
    handle.server = server;
    handle.listener = listener_fd;
    try {
        // The thread holds its own references to the server and the socket. That keeps both valid
        // even if stop_opcua_server gives up waiting and detaches it.
        handle.run_task = spawn([server, listener_fd] {
            if (auto ran = server->run(*listener_fd); !ran)
                core::module_logger("kelm_loom::opcua_server")->error("OPC-UA server stopped: {}", ran.error().text());
        });
        handle.hub_task =
            spawn([state, stop, receiver = std::move(hub)]() mutable { run_hub_task(*state, receiver, *stop); });
    } catch (const std::system_error& e) {
        // At a thread limit: the task already running is ended, not left behind.
        stop->store(true);
        // The server must be told to stop before the join, or the join would wait for a thread
        // that goes on serving clients.
        server->stop();
        if (handle.run_task.thread.joinable()) handle.run_task.thread.join();
        return fail(fmt::format("opcua_server: could not start its threads: {}", e.what()));
    }

    auto status = std::make_shared<OpcuaServerStatus>();
    status->endpoint_url = url;
    status->bind = bind;
    status->loopback_only = is_loopback_host(endpoint->host);
    status->security_policies = config.security_policies;
    status->anonymous = config.anonymous;
    status->users = config.users.size();
    status->server = server;
    status->counters = state->counters;
    // Published only now, after the last step that returns an error, so a failed start never
    // leaves a status behind.
    OpcuaServerSlot::set(status);

    std::string policies = "[";
    for (std::size_t i = 0; i < config.security_policies.size(); ++i) {
        policies += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", config.security_policies[i]);
    }
    policies += "]";
    core::module_logger("kelm_loom::opcua_server")
        ->info(
            "OPC-UA server listening on {}, clients connect to {} (namespace {} = ns {}, read-only, policies {}{}{})",
            bind, url, namespace_uri, *ns, policies, config.anonymous ? ", anonymous" : "",
            config.users.empty() ? std::string() : fmt::format(", {} user(s)", config.users.size()));
    return handle;
}

// Ends both tasks, waiting up to the limit for each, so the call can take about twice the limit.
// The slot is cleared first so that no status is shown for a server that is going down, and both
// stop signals are given before the first wait so that the tasks wind down side by side.
void stop_opcua_server(OpcuaServerHandle& handle, std::chrono::milliseconds limit) {
    OpcuaServerSlot::clear();
    if (handle.stop) handle.stop->store(true);
    if (handle.server) handle.server->stop();
    const std::string limit_text =
        limit.count() % 1000 == 0 ? fmt::format("{}s", limit.count() / 1000) : fmt::format("{}ms", limit.count());
    for (ServerTask* task : {&handle.run_task, &handle.hub_task}) {
        // A task that was never started or has already been joined is passed over, so calling this
        // again on the same handle does no harm.
        if (!task->thread.joinable()) continue;
        if (task->ended.wait_for(limit) == std::future_status::ready) {
            task->thread.join();
        } else {
            core::module_logger("kelm_loom::opcua_server::server")
                ->warn("OPC-UA server task did not stop within {}", limit_text);
            // A joinable thread must not be destroyed, as that would end the process. A task that
            // overruns the limit is therefore let go, and it keeps what it uses alive through its
            // own shared references.
            task->thread.detach();
        }
    }
}

}  // namespace kelm::opcua_server
