// The Modbus adapter: reads each due device over its kept-open TCP or RTU
// link, one request at a time, batch by batch of its read plan, and turns
// every read into one record (data, or offline when nothing was read).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "sources/modbus/modbus_plan.hpp"
#include "sources/modbus/modbus_settings.hpp"
#include "sources/reconnect_backoff.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::sources::modbus {

// What one request ended in. `text` is the client's text of an exception
// code or a transport error.
struct ModbusReply {
    enum class Kind : std::uint8_t { values, exception, timeout, transport };
    Kind kind = Kind::values;
    std::vector<std::uint16_t> words;  // functions 3 and 4
    std::vector<std::uint8_t> coils;   // functions 1 and 2, one per coil
    std::string text;
};

// One open link to a device; its requests are bounded by the device's
// time-out.
class ModbusLink {
public:
    virtual ~ModbusLink() = default;
    virtual ModbusReply read(std::uint8_t function, std::uint16_t start, std::uint16_t quantity) = 0;
    // True when the link, kept from an earlier read, can no longer carry a
    // request: the device closed it meanwhile, or bytes wait that no
    // request asked for.
    virtual bool went_stale() const = 0;
    // Ends the link; returns within the time-out whatever the peer does.
    virtual void close() = 0;
};

// Opens links. Failures carry the adapter's connection texts.
class ModbusDialer {
public:
    virtual ~ModbusDialer() = default;
    virtual Result<std::unique_ptr<ModbusLink>> connect(const ModbusDevice& device,
                                                        std::chrono::milliseconds timeout) = 0;
};

// The links of libmodbus: TCP (our own bounded name lookup and connect, the
// socket then handed to libmodbus) and RTU on the device's serial line.
std::shared_ptr<ModbusDialer> libmodbus_dialer();
// The same, connecting over TCP only to an address `accept_peer` accepts,
// asked after every lookup (a name may answer otherwise than when it was
// checked).
std::shared_ptr<ModbusDialer> libmodbus_dialer(std::function<bool(const sockaddr*, socklen_t)> accept_peer);

// "host:port", or "[host]:port" for a bare IPv6 host.
std::string modbus_tcp_address(const ModbusDevice& device);

struct ModbusDeviceState {
    ModbusDevice device;
    std::variant<ReadPlan, std::string> plan;  // the plan, or the configuration error
    // Held to the clock's range.
    std::chrono::steady_clock::duration timeout{std::chrono::milliseconds(3000)};
    std::chrono::steady_clock::duration interval{0};
    std::optional<MonoTime> last_poll;
    ReconnectBackoff backoff;
    std::unique_ptr<ModbusLink> client;
    std::uint64_t data_points = 0;
    bool connected = false;
    std::optional<std::string> last_read;
    std::optional<std::string> last_error;

    // Never fails: a device that does not check or plan keeps the text.
    explicit ModbusDeviceState(ModbusDevice d);
};

class ModbusAdapter final : public SourceAdapter {
public:
    ModbusAdapter(std::string name, std::vector<ModbusDevice> devices,
                  std::shared_ptr<ModbusDialer> dialer = libmodbus_dialer(),
                  const MonotonicClock& clock = steady_monotonic_clock());

    std::string name() const override { return name_; }
    Result<void> start() override;
    Result<void> stop() override;
    Result<Records> poll() override;
    AdapterDescriptor descriptor() const override;
    std::vector<DeviceDescriptor> device_descriptors() const override;

    const std::vector<ModbusDeviceState>& devices() const { return devices_; }

private:
    core::CanonicalMachineData read_device(ModbusDeviceState& d);
    // The failure text, or none when a link is open.
    std::optional<std::string> ensure_link(ModbusDeviceState& d);

    std::string name_;
    std::vector<ModbusDeviceState> devices_;
    std::shared_ptr<ModbusDialer> dialer_;
    const MonotonicClock& clock_;
};

}  // namespace kelm::sources::modbus
