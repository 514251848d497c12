// The server side of the stack: an in-memory address space and a read-only
// server on an already bound listener. Each connection runs on its own
// thread: Hello and Acknowledge, secure channels with policy None or a
// secured policy in Sign or SignAndEncrypt, sessions (anonymous or user name
// and password), discovery, Browse, Read, subscriptions with Publish. Writes
// are refused: every variable is readable only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "opcua/pki.hpp"
#include "opcua/services.hpp"
#include "opcua/writer_first_mutex.hpp"

namespace kelm::opcua {

enum class NodeClass : std::int32_t {
    unspecified = 0,
    object = 1,
    variable = 2,
    method = 4,
    object_type = 8,
    variable_type = 16,
    reference_type = 32,
    data_type = 64,
    view = 128,
};

// Well-known nodes of namespace 0.
namespace ns0 {
inline constexpr std::uint32_t Boolean = 1, Int32 = 6, UInt32 = 7, Int64 = 8, UInt64 = 9, Double = 11, String = 12,
                               DateTime = 13, BaseDataType = 24, Number = 26, Integer = 27, UInteger = 28,
                               Structure = 22, Enumeration = 29, LocalizedTextType = 21;
inline constexpr std::uint32_t References = 31, NonHierarchicalReferences = 32, HierarchicalReferences = 33,
                               HasChild = 34, Organizes = 35, HasTypeDefinition = 40, Aggregates = 44, HasSubtype = 45,
                               HasProperty = 46, HasComponent = 47;
inline constexpr std::uint32_t BaseObjectType = 58, FolderType = 61, BaseVariableType = 62, BaseDataVariableType = 63,
                               PropertyType = 68, ServerType = 2004, ServerStatusType = 2138,
                               ServerStatusDataType = 862, ServerState = 852;
inline constexpr std::uint32_t RootFolder = 84, ObjectsFolder = 85, TypesFolder = 86, ViewsFolder = 87,
                               ObjectTypesFolder = 88, VariableTypesFolder = 89, DataTypesFolder = 90,
                               ReferenceTypesFolder = 91;
inline constexpr std::uint32_t Server = 2253, ServerArray = 2254, NamespaceArray = 2255, ServerStatus = 2256,
                               ServerStatusStartTime = 2257, ServerStatusCurrentTime = 2258, ServerStatusState = 2259,
                               ServerDiagnostics = 2274, ServerDiagnosticsSummary = 2275, CurrentSessionCount = 2277;
}  // namespace ns0

// Access level bits.
inline constexpr std::uint8_t kAccessCurrentRead = 0x01;

struct Reference {
    NodeId type;
    bool forward = true;
    NodeId target;
};

struct Node {
    NodeId id;
    NodeClass node_class = NodeClass::object;
    QualifiedName browse_name;
    LocalizedText display_name;
    LocalizedText description;
    std::vector<Reference> references;
    // Variables.
    DataValue value;
    NodeId data_type;
    std::int32_t value_rank = -1;
    std::uint8_t access_level = kAccessCurrentRead;
    // Types.
    bool is_abstract = false;
    bool symmetric = false;
    LocalizedText inverse_name;
    std::uint8_t event_notifier = 0;
};

// A node id as text ("ns=2;s=m1"), the key of the node table.
std::string node_id_text(const NodeId& id);

// A variable of one address space, found once by its id so that a feed
// writing it often skips the lookup. Nodes are never removed, so it holds as
// long as its address space; it means nothing in another one.
class VariableRef {
public:
    VariableRef() = default;
    explicit operator bool() const { return node_ != nullptr; }
    bool operator==(const VariableRef&) const = default;

private:
    friend class AddressSpace;
    explicit VariableRef(Node* node) : node_(node) {}
    Node* node_ = nullptr;
};

// The nodes of the server, behind one reader-writer lock: client services
// read under the shared lock, the feed of live values writes under the
// exclusive one. Every value write bumps a change counter that the
// subscriptions sample.
class AddressSpace {
public:
    AddressSpace();

    // Adds a namespace URI and returns its index (an existing one's index when listed).
    std::uint16_t add_namespace(const std::string& uri);
    std::optional<std::uint16_t> namespace_index(const std::string& uri) const;
    std::vector<std::string> namespaces() const;

    bool exists(const NodeId& id) const;
    // Inserts a node and the inverse of each of its references on the
    // targets that exist; false when the id is taken.
    bool insert(Node node);
    std::optional<Node> find(const NodeId& id) const;
    // Changes a variable's DataType attribute.
    StatusCode set_data_type(const NodeId& id, const NodeId& data_type);
    // Writes a variable's value with its status and timestamps.
    StatusCode write_value(const NodeId& id, DataValue value);
    // The variable of `id`; empty when there is none or the node is no variable.
    VariableRef variable(const NodeId& id);
    // Both changes through a reference of this address space: the data
    // type, and the value in place, for a feed inside `update` (none
    // elsewhere or for an empty reference; counts as a value write).
    StatusCode set_data_type(VariableRef variable, const NodeId& data_type);
    DataValue* value_to_change(VariableRef variable);
    // Runs `f` with the node table under the shared lock.
    void read(const std::function<void(const std::unordered_map<std::string, Node>&)>& f) const;
    // Runs `f` under the exclusive lock (several changes seen as one by readers).
    void update(const std::function<void(AddressSpace&)>& f);
    std::uint64_t changes() const { return changes_.load(); }

    // Whether `type` is `base` or one of its subtypes (HasSubtype, forward).
    bool is_subtype(const NodeId& type, const NodeId& base) const;

private:
    bool insert_locked(Node node);
    StatusCode set_data_type_locked(const NodeId& id, const NodeId& data_type);
    StatusCode write_value_locked(const NodeId& id, DataValue value);
    bool is_subtype_locked(const NodeId& type, const NodeId& base) const;
    void add_standard_nodes();

    mutable WriterFirstSharedMutex mutex_;
    std::unordered_map<std::string, Node> nodes_;
    std::vector<std::string> namespaces_;
    std::atomic<std::uint64_t> changes_{0};
    // The thread inside `update`, whose calls already hold the lock.
    std::atomic<std::thread::id> updater_{};
    bool updating_here() const { return updater_.load() == std::this_thread::get_id(); }
};

struct ServerLogin {
    // The token id: "ANONYMOUS" for anonymous logins, else the user's.
    std::string id;
    bool anonymous = false;
    std::string user;
    std::string password;
};

struct ServerEndpoint {
    std::string id;
    std::string security_policy_uri = kSecurityPolicyNone;
    MessageSecurityMode mode = MessageSecurityMode::none;
    // For the None endpoint: the policy clients encrypt passwords with.
    std::string user_token_policy_uri;
};

// The limits of one server; requests beyond them get the standard BadTooMany... status.
struct ServerLimits {
    std::uint32_t max_sessions = 100;
    std::uint32_t subscriptions_per_session = 20;
    std::uint32_t monitored_items_per_session = 10'000;
    std::uint32_t notifications_per_subscription = 1'000;
    std::uint32_t publish_requests_per_session = 10;
    std::uint32_t operations_per_request = 10'000;
    std::uint32_t browse_references_per_node = 1'000;
    std::uint32_t continuation_points_per_session = 10;
    // References a Browse, BrowseNext or TranslateBrowsePaths request may look
    // at in all: a type node holds one per instance, and a request that walks
    // it over and over would hold the address space, and every value update
    // waiting for it, for minutes.
    std::uint32_t references_per_request = 1'000'000;
    double min_publishing_interval_ms = 50;
    double min_sampling_interval_ms = 50;
    double min_session_timeout_ms = 10'000;
    double max_session_timeout_ms = 3'600'000;
    // Open connections, each with its own thread; past it a new one is told BadTcpServerTooBusy and closed.
    // Every session needs a connection of its own: ten more than max_sessions leave room for discovery and for
    // clients reconnecting while their old connection is still being closed. Raise it with max_sessions.
    std::uint32_t max_connections = 110;
    // How long a new connection has for its Hello and, after the Hello, for opening its secure channel.
    double handshake_timeout_ms = 10'000;
};

struct ServerConfig {
    std::string application_name;
    std::string application_uri;
    std::string product_uri;
    std::string endpoint_url;  // advertised to clients
    std::vector<ServerEndpoint> endpoints;
    std::vector<ServerLogin> logins;
    // Needed by every secured endpoint and to decrypt passwords.
    std::shared_ptr<const CertificateStore> pki;
    bool trust_all_client_certs = false;
    ServerLimits limits;
    TransportLimits transport;
    std::function<void(const std::string&)> warn;
    // What security tokens expire by; none: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// Compares two secrets in time that does not depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

class Server {
public:
    Server(ServerConfig config, std::shared_ptr<AddressSpace> space);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves the bound, listening socket `listen_fd` until `stop`; the
    // socket stays the caller's. Each connection runs on its own thread,
    // joined soon after the connection ends and at the latest before this
    // returns. A connection past `limits.max_connections` is told the server
    // is too busy and closed; one no thread can be started for is closed and
    // reported through `warn`; the others go on.
    UaResult<void> run(int listen_fd);
    void stop();
    std::uint32_t session_count() const { return sessions_.load(); }
    // The connection threads not yet joined, for tests and status.
    std::size_t connection_threads() const;
    const ServerConfig& config() const { return config_; }
    const std::shared_ptr<AddressSpace>& address_space() const { return space_; }

    // Answers one service request (type id and body decoded from `request`)
    // for a connection without a session; for the fuzz target.
    std::vector<std::uint8_t> answer_unbound(std::span<const std::uint8_t> request);

private:
    friend class Connection;
    struct Impl;

    // Refused logins by peer address over the last minute: a connection
    // closed after its own few refusals is opened again at once, so the
    // bound holds across the connections of one address.
    bool refusing_logins_from(const std::string& peer, std::chrono::steady_clock::time_point now);
    void note_refused_logins(const std::string& peer, std::uint32_t count, std::chrono::steady_clock::time_point now);

    ServerConfig config_;
    std::shared_ptr<AddressSpace> space_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint32_t> sessions_{0};
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelm::opcua
