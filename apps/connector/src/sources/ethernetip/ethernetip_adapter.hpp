// The EtherNet/IP adapter: reads named tags from Logix-family controllers
// through our own CIP client and turns each read of a device into one
// machine record. Values convert by the type the controller reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/ethernetip/cip/cip_client.hpp"
#include "sources/ethernetip/ethernetip_settings.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::sources::ethernetip {

using SteadyTime = std::chrono::steady_clock::time_point;

struct EthernetIpDeviceState {
    EthernetIpDevice device;
    // The first failed check of the settings; such a device never connects.
    std::optional<std::string> config_error;
    // Held to the clock's range.
    std::chrono::steady_clock::duration timeout{std::chrono::milliseconds(5000)};
    std::chrono::steady_clock::duration interval{std::chrono::milliseconds(1000)};
    std::optional<SteadyTime> last_poll;
    std::optional<SteadyTime> retry_at;
    std::unique_ptr<cip::CipClient> client;
    std::uint64_t data_points = 0;
    std::uint32_t failures = 0;
    bool connected = false;
    std::optional<std::string> last_read;
    std::optional<std::string> last_error;

    static EthernetIpDeviceState create(EthernetIpDevice device);
};

// The text the client connects to: a bare IPv6 address is bracketed and
// given the port; a host holding a colon otherwise ("192.0.2.10:44818",
// "[2001:db8::1]:44818") is used as written; any other host gets ":port".
std::string enip_address(std::string_view host, std::uint16_t port);

// A value's bytes as the Part's number, or the text of why it has none.
Result<double> convert_plc_value(const cip::TagValue& value);

class EthernetIpAdapter : public SourceAdapter {
public:
    using Clock = std::function<SteadyTime()>;

    // `name` is "ethernetip-main" or "rt:ethernetip:{id}".
    // `accept_peer`, when given, is asked for every address a connect is
    // about to go to (run-time sources: their host check, at every connect).
    EthernetIpAdapter(std::string name, std::vector<EthernetIpDevice> devices, Clock clock = {},
                      std::function<bool(const sockaddr*, socklen_t)> accept_peer = {});
    ~EthernetIpAdapter() override;

    std::string name() const override { return name_; }
    Result<void> start() override;
    Result<void> stop() override;
    Result<Records> poll() override;
    AdapterDescriptor descriptor() const override;
    std::vector<DeviceDescriptor> device_descriptors() const override;

    const std::vector<EthernetIpDeviceState>& devices() const { return devices_; }
    std::vector<EthernetIpDeviceState>& devices() { return devices_; }
    // One read of one device: a data record or an offline record.
    core::CanonicalMachineData read_device(EthernetIpDeviceState& state);

private:
    Result<void> connect(EthernetIpDeviceState& state);
    core::CanonicalMachineData device_failed(EthernetIpDeviceState& state, const std::string& text);

    std::string name_;
    std::vector<EthernetIpDeviceState> devices_;
    Clock clock_;
    std::function<bool(const sockaddr*, socklen_t)> accept_peer_;
};

void close_enip_client(EthernetIpDeviceState& state);

}  // namespace kelm::sources::ethernetip
