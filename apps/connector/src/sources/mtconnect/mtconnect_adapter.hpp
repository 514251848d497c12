// The MTConnect adapter: asks each configured agent for JSON (`current`,
// then `sample` from the agent's next sequence while its instance holds),
// reads the streams document and returns the records; a device that cannot
// be read gives an offline record. Devices of one poll are read in parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "sources/duration_text.hpp"
#include "sources/mtconnect/mtconnect_settings.hpp"
#include "sources/mtconnect/mtconnect_streams.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::sources::mtconnect {

inline constexpr std::size_t kMaxAgentBody = 16 * 1024 * 1024;
inline constexpr std::size_t kSampleCount = 1000;
// Metadata entries a sample's records may hold in all: 1000 state changes of
// a device of 1000 data items.
inline constexpr std::size_t kMaxSampleEntries = 1'000'000;
// What those entries may weigh in all: four bodies of the largest answer.
inline constexpr std::size_t kMaxSampleBytes = 4 * kMaxAgentBody;

// The agent address of a device and a path ("current", "sample?from=..").
Result<std::string> mtconnect_endpoint_url(std::string_view agent_url, const std::optional<std::string>& device_name,
                                           std::string_view path);

// One GET with "Accept: application/json", bounded by `timeout_ms` (0 counts
// as 1 ms), body capped at 16 MiB; the parsed document or the error text.
Result<nlohmann::json> fetch_agent_json(const std::string& url, std::uint32_t timeout_ms);

class MtConnectAdapter : public SourceAdapter {
public:
    explicit MtConnectAdapter(const std::vector<MtConnectDevice>& devices);

    std::string name() const override { return "mtconnect-main"; }
    Result<void> start() override;
    Result<void> stop() override;
    Result<Records> poll() override;
    AdapterDescriptor descriptor() const override;
    std::vector<DeviceDescriptor> device_descriptors() const override;

    const std::vector<MtConnectDeviceState>& devices() const { return devices_; }
    // Never fails: a device that cannot be read gives its offline record.
    static Records poll_device(MtConnectDeviceState& state);

private:
    std::vector<MtConnectDeviceState> devices_;
    std::optional<std::string> last_read_;
};

}  // namespace kelm::sources::mtconnect
