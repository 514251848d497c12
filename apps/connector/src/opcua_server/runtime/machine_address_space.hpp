// The machine namespace of the OPC UA server: one folder per machine under
// Objects and one read-only variable per field of its records, created when
// first seen and written with every record, with a status that follows the
// record's quality. Types only widen; alarm fields missing from a record are
// blanked once; fields a record lacks are only ever degraded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/machine_record.hpp"
#include "opcua/server.hpp"

namespace kelm::opcua_server {

// Updated by the hub task, read by the status at any time.
struct OpcuaServerCounters {
    std::atomic<std::uint64_t> devices{0};
    std::atomic<std::uint64_t> variables{0};
    std::atomic<std::uint64_t> records{0};
    std::atomic<std::uint64_t> lagged_records{0};
    std::atomic<std::uint64_t> skipped{0};
};

enum class TagType : std::uint8_t { boolean, int64, uint64, double_, string, date_time };

// A field's value as taken from a record, before conversion to its variable's type.
using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string, opcua::DateTime>;

TagType kind_of(const FieldValue& value);
// The type a variable of `current` becomes when it receives a value of `incoming`.
TagType widen(TagType current, TagType incoming);
opcua::NodeId data_type_node(TagType type);
// The value in the variable's type: numbers widen to Double, anything to its text.
opcua::Variant field_value_to_variant(const FieldValue& value, TagType target);
// The same value put into `slot`, reusing the element and text it holds.
void put_field_value(std::optional<opcua::Variant>& slot, const FieldValue& value, TagType target);
// A metadata value's field value; none for null.
std::optional<FieldValue> metadata_value(const nlohmann::json& value);
opcua::DateTime to_date_time(const core::Instant& t);
opcua::StatusCode quality_status(core::DataQuality quality);

// What the hub knows of a variable; its value lives in the address space
// only, changed there in place.
struct TagVariableState {
    opcua::NodeId node_id;
    // Found once when created; every later change goes through it.
    opcua::VariableRef ref;
    std::string path;
    TagType type = TagType::string;
    core::DataQuality quality = core::DataQuality::good;
    bool alarm_blanked = false;
    // Widened by a record, not yet set on the node.
    bool type_changed = false;
};

struct MachineNodeState {
    MachineNodeState() = default;
    // `order` points into `variables`: a copy would point into the original.
    MachineNodeState(const MachineNodeState&) = delete;
    MachineNodeState& operator=(const MachineNodeState&) = delete;
    MachineNodeState(MachineNodeState&&) = default;
    MachineNodeState& operator=(MachineNodeState&&) = default;

    std::unordered_map<std::string, TagVariableState> variables;
    // The variables of the last record's fields in its order (none where a
    // field was not served): a record with the same fields finds each by
    // its place instead of by its name.
    std::vector<TagVariableState*> order;
    // The last record reached every variable, so none was missing from it.
    bool order_covers_all = false;
    std::uint64_t metadata_fields = 0;
    std::uint64_t axis_fields = 0;
};

// The longest path of a metadata key or axis variable, and the longest
// machine id: each becomes node ids, browse and display names and map keys,
// kept until the restart, so a record of megabyte keys would keep some nine
// times that, and a megabyte machine id forty.
inline constexpr std::size_t kMaxRecordFieldPathBytes = 256;

struct MachineAddressSpace {
    std::shared_ptr<opcua::AddressSpace> space;
    std::uint16_t namespace_index = 2;
    std::uint64_t max_devices = 1000;
    std::uint64_t max_metadata_per_device = 200;
    // Axis variables per machine; a machine has a few dozen axes at most.
    std::uint64_t max_axes_per_device = 256;
    std::shared_ptr<OpcuaServerCounters> counters = std::make_shared<OpcuaServerCounters>();
    std::unordered_map<std::string, MachineNodeState> machines;
    bool machine_limit_reported = false;
    // Node ids whose clash was logged: a clashing field is tried with every
    // record, and would log a line each time under the write lock.
    std::unordered_set<std::string> clashes_reported;
};

// Applies one record; called by the hub task for every record in order.
void build_opcua_address_space(MachineAddressSpace& state, const core::CanonicalMachineData& record);

}  // namespace kelm::opcua_server
