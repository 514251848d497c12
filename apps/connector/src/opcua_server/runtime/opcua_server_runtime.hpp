// Start-up, status and stop of the embedded read-only OPC UA server: the
// settings checked again, the listener bound, the certificate store made
// ready (an unusable certificate replaced), the stack configured with the
// endpoints and logins, and two tasks spawned: one serves clients, the other
// follows the data hub and keeps the machine namespace up to date.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/broadcast_channel.hpp"
#include "core/error.hpp"
#include "core/machine_record.hpp"
#include "opcua/server.hpp"
#include "opcua_server/opcua_server_settings.hpp"
#include "opcua_server/runtime/machine_address_space.hpp"

namespace kelm::opcua_server {

// What the status slot holds while the server runs.
struct OpcuaServerStatus {
    std::string endpoint_url;
    std::string bind;
    bool loopback_only = false;
    std::vector<std::string> security_policies;
    bool anonymous = false;
    std::size_t users = 0;
    std::shared_ptr<opcua::Server> server;
    std::shared_ptr<OpcuaServerCounters> counters;
};

// The `opcua_server` object of the status.
nlohmann::json opcua_server_status_json(const OpcuaServerStatus& status);

// The process-wide slot of the running server, read by the status route.
class OpcuaServerSlot {
public:
    static void set(std::shared_ptr<const OpcuaServerStatus> status);
    static void clear();
    // The status object, or none when no server runs.
    static std::optional<nlohmann::json> status_json();
};

// The node managers of the stack, told apart by their concrete type.
class NodeManager {
public:
    virtual ~NodeManager() = default;
};
// The standard namespace.
class CoreNodeManager : public NodeManager {};
// The in-memory namespace of the machine tags.
class TagNodeManager : public NodeManager {
public:
    TagNodeManager(std::string namespace_uri, std::shared_ptr<opcua::AddressSpace> space)
        : namespace_uri_(std::move(namespace_uri)), space_(std::move(space)) {}
    const std::string& namespace_uri() const { return namespace_uri_; }
    const std::shared_ptr<opcua::AddressSpace>& space() const { return space_; }

private:
    std::string namespace_uri_;
    std::shared_ptr<opcua::AddressSpace> space_;
};

// "opcua_server: cannot build the server: {error}".
Error opcua_build_error(std::string error);
// The first node manager of the tag type, by type identity; none without one.
std::shared_ptr<TagNodeManager> find_tag_node_manager(const std::vector<std::shared_ptr<NodeManager>>& managers);

// A running task: its thread and a future that is ready once it ended.
struct ServerTask {
    std::thread thread;
    std::future<void> ended;
};

struct OpcuaServerHandle {
    std::string endpoint_url;
    std::string bind;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<opcua::Server> server;
    std::shared_ptr<int> listener;  // the listening socket, closed when the last holder goes
    ServerTask run_task;
    ServerTask hub_task;
};

// Values derived from the settings at start-up.
std::string advertised_host(const OpcuaServerConfig& config, const std::string& configured_host);
std::string application_uri(const OpcuaServerConfig& config, const std::string& connector_name);
std::filesystem::path pki_directory(const OpcuaServerConfig& config, const std::filesystem::path& data_dir);
// The reason to replace the certificate at `path`, or none to keep it (also
// when it cannot be read: that is left to the stack).
std::optional<std::string> certificate_renewal_reason(const std::filesystem::path& path,
                                                      const std::string& application_uri,
                                                      std::chrono::system_clock::time_point now);
// The endpoints of the settings: id, policy and mode in order.
std::vector<opcua::ServerEndpoint> server_endpoints(const OpcuaServerConfig& config);

Result<OpcuaServerHandle> start_opcua_server(const OpcuaServerConfig& config, const std::string& connector_name,
                                             const std::filesystem::path& data_dir,
                                             core::BroadcastReceiver<core::CanonicalMachineData> hub);

// Clears the slot, fires the stop signal and waits for each task at most
// `limit` (3 s in service).
void stop_opcua_server(OpcuaServerHandle& handle, std::chrono::milliseconds limit = std::chrono::seconds(3));

// The hub task's loop, for tests that hold it back: applies records until
// the stop signal or a closed hub.
void run_hub_task(MachineAddressSpace& state, core::BroadcastReceiver<core::CanonicalMachineData>& hub,
                  const std::atomic<bool>& stop);

}  // namespace kelm::opcua_server
