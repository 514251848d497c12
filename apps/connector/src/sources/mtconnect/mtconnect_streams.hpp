// Reading an MTConnect streams document (JSON) for one configured device:
// the device's stream, its observations, the agent's bookkeeping values, the
// device's map of latest observations and the machine records it yields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/machine_record.hpp"
#include "sources/mtconnect/mtconnect_settings.hpp"

namespace kelm::sources::mtconnect {

struct MtConnectObservation {
    std::optional<std::uint64_t> sequence;
    std::string element;
    std::optional<std::string> data_item_id;
    std::optional<std::string> name;
    std::optional<std::string> native_code;
    nlohmann::json value;
    std::optional<core::Instant> timestamp;
};

// Latest observation per key, ordered by key bytes.
using ObservationMap = std::map<std::string, MtConnectObservation>;

struct MtConnectDeviceState {
    std::optional<std::uint64_t> instance_id;
    std::optional<std::uint64_t> next_sequence;
    std::string id;
    std::string agent_url;
    std::optional<std::string> name;
    std::optional<std::string> device_name;
    std::uint32_t timeout_ms = 5000;
    std::optional<std::string> last_error;
    std::optional<std::string> last_read;
    ObservationMap observations;
    std::uint64_t data_points = 0;
    bool online = false;

    static MtConnectDeviceState create(const MtConnectDevice& device);
};

struct MtConnectSnapshot {
    std::optional<double> spindle_speed;
    std::optional<std::string> alarm_code;
    std::optional<std::string> alarm_message;
    bool unavailable = false;
    bool no_execution = false;
    core::RunState state = core::RunState::running;
};

enum class ReadMode : std::uint8_t { current, sample };

// Observations of one document past which it is not read: a /sample's,
// numbered or not, and a /current's distinct data items. A stream's own
// attributes add a few to each component; a value repeated millions of
// times, or as many items, is an agent gone wrong.
inline constexpr std::size_t kMaxStreamObservations = 100'000;

Result<std::vector<core::CanonicalMachineData>> read_streams_document(MtConnectDeviceState& state,
                                                                      const nlohmann::json& doc, ReadMode mode);

// What a sample read of `doc` would take and build: the numbered
// observations of the device's stream, the records and their metadata
// entries in all. All 0 when no stream can be chosen (the read then says why).
// A stream of more than `max_observations` observations, numbered or not, is
// not walked further: only `too_many` is set.
struct SampleCost {
    std::size_t numbered = 0;
    std::size_t records = 0;
    std::size_t entries = 0;
    // What the records' metadata would weigh in all (`json_value_weight`).
    std::size_t bytes = 0;
    // The distinct data items the device's map holds after the read.
    std::size_t held_entries = 0;
    bool too_many = false;
};
SampleCost sample_cost(const MtConnectDeviceState& state, const nlohmann::json& doc, std::size_t max_observations);

std::vector<const nlohmann::json*> collect_device_streams(const nlohmann::json& doc);
// The observations of `container` in document order; none when it holds more
// than `max`.
std::optional<std::vector<MtConnectObservation>> collect_observations(const nlohmann::json& container, std::size_t max);
std::vector<MtConnectObservation> read_observation(std::string_view element, const nlohmann::json& value);
const nlohmann::json* find_header(const nlohmann::json& doc);
std::optional<std::uint64_t> mtconnect_header_u64(const nlohmann::json& doc, std::string_view member);
bool is_unavailable(const nlohmann::json& value);
// The map key: the data item id; a condition without one is keyed by its
// name; anything else by its element and name.
std::string observation_key(const MtConnectObservation& observation);
MtConnectSnapshot derive_snapshot(const ObservationMap& observations);
core::CanonicalMachineData build_mtconnect_record(const MtConnectDeviceState& state, std::optional<core::Instant> time);

}  // namespace kelm::sources::mtconnect
