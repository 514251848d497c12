#include "opcua_server/runtime/machine_address_space.hpp"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"
#include "opcua/status.hpp"

namespace kelm::opcua_server {

using opcua::DataValue;
using opcua::NodeId;
using opcua::Variant;

namespace {

constexpr std::int64_t kEpochDifferenceSeconds = 11'644'473'600;  // 1601-01-01 to 1970-01-01

bool is_numeric(TagType t) {
    return t == TagType::int64 || t == TagType::uint64 || t == TagType::double_;
}

core::Instant to_instant(opcua::DateTime t) {
    core::Instant out;
    std::int64_t ticks = t.ticks - kEpochDifferenceSeconds * 10'000'000;
    std::int64_t seconds = ticks / 10'000'000;
    std::int64_t rest = ticks % 10'000'000;
    if (rest < 0) {
        rest += 10'000'000;
        --seconds;
    }
    out.seconds = seconds;
    out.nanos = static_cast<std::uint32_t>(rest * 100);
    return out;
}

std::string to_text(const FieldValue& value) {
    struct Visitor {
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(std::uint64_t u) const { return std::to_string(u); }
        std::string operator()(double d) const { return fmt::format("{}", d); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(opcua::DateTime t) const { return core::format_rfc3339(to_instant(t)); }
    };
    return std::visit(Visitor{}, value);
}

double to_double(const FieldValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*u);
    if (const auto* d = std::get_if<double>(&value)) return *d;
    return 0.0;
}

// A field's variable name in up to three parts ("axis.", "X", ".position"),
// compared with a known name without being put together.
struct FieldPath {
    std::string_view head;
    std::string_view name;
    std::string_view tail;

    std::string text() const {
        std::string out;
        out.reserve(head.size() + name.size() + tail.size());
        out.append(head).append(name).append(tail);
        return out;
    }
    bool is(const std::string& path) const {
        return path.size() == head.size() + name.size() + tail.size() && path.starts_with(head) &&
               path.compare(head.size(), name.size(), name) == 0 && path.ends_with(tail);
    }
};

// Views into the record being applied, which outlives the call.
struct Field {
    FieldPath path;
    FieldValue value;
    std::string_view unit;
    core::DataQuality quality = core::DataQuality::good;
    bool metadata = false;
    bool axis = false;
};

const std::string kAlarmCode = "status.alarmCode";
const std::string kAlarmMessage = "status.alarmMessage";

}  // namespace

TagType kind_of(const FieldValue& value) {
    switch (value.index()) {
        case 0: return TagType::boolean;
        case 1: return TagType::int64;
        case 2: return TagType::uint64;
        case 3: return TagType::double_;
        case 4: return TagType::string;
        default: return TagType::date_time;
    }
}

TagType widen(TagType current, TagType incoming) {
    if (current == incoming) return current;
    if (is_numeric(current) && is_numeric(incoming)) return TagType::double_;
    return TagType::string;
}

NodeId data_type_node(TagType type) {
    switch (type) {
        case TagType::boolean: return NodeId{0, opcua::ns0::Boolean};
        case TagType::int64: return NodeId{0, opcua::ns0::Int64};
        case TagType::uint64: return NodeId{0, opcua::ns0::UInt64};
        case TagType::double_: return NodeId{0, opcua::ns0::Double};
        case TagType::string: return NodeId{0, opcua::ns0::String};
        case TagType::date_time: return NodeId{0, opcua::ns0::DateTime};
    }
    return NodeId{0, opcua::ns0::String};
}

namespace {

// A scalar slot holding one element, whose storage a new value can reuse.
opcua::Scalar* reusable_scalar(std::optional<Variant>& slot) {
    if (!slot || slot->is_array || slot->values.size() != 1 || slot->dimensions) return nullptr;
    return &slot->values.front();
}

void put_text(std::optional<Variant>& slot, std::string_view text) {
    if (auto* scalar = reusable_scalar(slot)) {
        if (auto* s = std::get_if<opcua::UaString>(scalar); s != nullptr && s->text) {
            s->text->assign(text);
            slot->type = opcua::BuiltinType::string;
            return;
        }
    }
    slot = Variant::scalar(opcua::UaString(std::string(text)));
}

template <class T>
void put_scalar(std::optional<Variant>& slot, T value) {
    if (auto* scalar = reusable_scalar(slot)) {
        *scalar = value;
        slot->type = opcua::scalar_type(*scalar);
        return;
    }
    slot = Variant::scalar(value);
}

}  // namespace

void put_field_value(std::optional<Variant>& slot, const FieldValue& value, TagType target) {
    if (kind_of(value) == target) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    put_text(slot, v);
                } else {
                    put_scalar(slot, v);
                }
            },
            value);
    } else if (target == TagType::double_) {
        put_scalar(slot, to_double(value));
    } else {
        put_text(slot, to_text(value));
    }
}

Variant field_value_to_variant(const FieldValue& value, TagType target) {
    std::optional<Variant> fresh;
    put_field_value(fresh, value, target);
    return std::move(*fresh);
}

std::optional<FieldValue> metadata_value(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_boolean()) return FieldValue(value.get<bool>());
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return FieldValue(static_cast<std::int64_t>(u));
        }
        return FieldValue(u);
    }
    if (value.is_number_integer()) return FieldValue(value.get<std::int64_t>());
    if (value.is_number()) return FieldValue(value.get<double>());
    if (value.is_string()) return FieldValue(value.get<std::string>());
    return FieldValue(core::to_json_text(value));
}

opcua::DateTime to_date_time(const core::Instant& t) {
    return opcua::DateTime{(t.seconds + kEpochDifferenceSeconds) * 10'000'000 +
                           static_cast<std::int64_t>(t.nanos / 100)};
}

opcua::StatusCode quality_status(core::DataQuality quality) {
    switch (quality) {
        case core::DataQuality::good: return opcua::status::Good;
        case core::DataQuality::uncertain: return opcua::status::Uncertain;
        case core::DataQuality::bad: return opcua::status::BadCommunicationError;
    }
    return opcua::status::BadCommunicationError;
}

namespace {

// Fetched only where something is logged: a record applied without a
// warning takes no registry lock.
std::shared_ptr<spdlog::logger> space_log() {
    return core::module_logger("kelm_loom::opcua_server");
}

// The two times every value written for one record carries.
struct RecordStamps {
    opcua::DateTime source_time;
    opcua::DateTime server_time;
};

// What one record changes, gathered before the address space is locked.
struct PendingChanges {
    // Known variables and the field each takes its value from.
    std::vector<std::pair<TagVariableState*, const Field*>> updates;
    // Known variables the record lacks: alarm fields to blank, others to degrade.
    std::vector<TagVariableState*> blanks;
    std::vector<TagVariableState*> degrades;
    std::vector<const Field*> to_create;
    // Each field's variable in field order; none for a field not served.
    std::vector<TagVariableState*> resolved;
    // Every field found at its place in the machine's last order.
    bool same_order = true;

    void clear() {
        updates.clear();
        blanks.clear();
        degrades.clear();
        to_create.clear();
        resolved.clear();
        same_order = true;
    }
};

// A machine not yet served counts against the device limit; the first one
// refused is logged.
bool admit_machine(MachineAddressSpace& state, const std::string& id, bool is_new) {
    if (!is_new || state.machines.size() < state.max_devices) return true;
    ++state.counters->skipped;
    if (!state.machine_limit_reported) {
        state.machine_limit_reported = true;
        space_log()->warn(
            "OPC-UA server holds {} devices (opcua_server.max_devices); records of further machines such as '{}' "
            "are not served",
            state.max_devices, id);
    }
    return false;
}

// Every field a record serves, each with its quality: the record's own,
// made worse by a value's mark where the field may carry one.
void record_fields(const core::CanonicalMachineData& record, core::DataQuality record_quality,
                   opcua::DateTime source_time, std::vector<Field>& fields) {
    auto per_value = [&](const FieldPath& path) {
        if (record.value_quality.empty()) return record_quality;
        auto it = record.value_quality.find(path.text());
        return it == record.value_quality.end() ? record_quality : core::worst_quality(record_quality, it->second);
    };
    fields.clear();
    auto add = [&](FieldPath path, FieldValue value, bool own_quality, std::string_view unit = {},
                   bool metadata = false, bool axis = false) {
        const auto quality = own_quality ? per_value(path) : record_quality;
        fields.push_back(Field{path, std::move(value), unit, quality, metadata, axis});
    };
    add({"status.state", {}, {}}, std::string(core::run_state_as_str(record.status.state)), true);
    if (record.status.alarm_code) add({kAlarmCode, {}, {}}, *record.status.alarm_code, true);
    if (record.status.alarm_message) add({kAlarmMessage, {}, {}}, *record.status.alarm_message, true);
    if (record.spindle) {
        add({"spindle.speed", {}, {}}, record.spindle->speed, true);
        if (record.spindle->load) add({"spindle.load", {}, {}}, *record.spindle->load, true);
    }
    for (const auto& axis : record.axes)
        add({"axis.", axis.name, ".position"}, axis.position, true, axis.unit, false, true);
    for (const auto& [key, value] : record.metadata) {
        if (auto v = metadata_value(value)) add({"metadata.", key, {}}, std::move(*v), false, {}, true);
    }
    add({"quality", {}, {}}, std::string(core::data_quality_as_str(record_quality)), false);
    add({"source", {}, {}}, record.source, false);
    add({"timestamp", {}, {}}, source_time, false);
}

// The variable of the field at `index`: by its place in the order the
// machine's last record had, else by its name.
TagVariableState* find_variable(MachineNodeState& machine, const Field& field, std::size_t index,
                                PendingChanges& pending) {
    if (index < machine.order.size()) {
        TagVariableState* placed = machine.order[index];
        if (placed != nullptr && field.path.is(placed->path)) return placed;
    }
    pending.same_order = false;
    auto found = machine.variables.find(field.path.text());
    return found == machine.variables.end() ? nullptr : &found->second;
}

// Known variables take the new value (their type only widens); new ones
// are queued for creation, metadata and axes within their per-device limits.
void update_present_fields(MachineAddressSpace& state, MachineNodeState& machine, const std::vector<Field>& fields,
                           PendingChanges& pending) {
    if (fields.size() != machine.order.size()) pending.same_order = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& field = fields[i];
        TagVariableState* existing = find_variable(machine, field, i, pending);
        pending.resolved.push_back(existing);
        if (existing != nullptr) {
            TagVariableState& v = *existing;
            const TagType kind = kind_of(field.value);
            if (kind != v.type) {
                const TagType wider = widen(v.type, kind);
                if (wider != v.type) {
                    v.type = wider;
                    v.type_changed = true;
                }
            }
            v.quality = field.quality;
            v.alarm_blanked = false;
            pending.updates.emplace_back(&v, &field);
        } else if (field.metadata || field.axis) {
            // Their names come from the record, and variables are never
            // removed: past the limit a new one is left out.
            auto& admitted = field.metadata ? machine.metadata_fields : machine.axis_fields;
            if (admitted >= (field.metadata ? state.max_metadata_per_device : state.max_axes_per_device) ||
                field.path.text().size() > kMaxRecordFieldPathBytes) {
                ++state.counters->skipped;
            } else {
                ++admitted;
                pending.to_create.push_back(&field);
            }
        } else {
            pending.to_create.push_back(&field);
        }
    }
}

// Variables the record lacks: alarm fields are blanked once, the others
// only take a worse quality.
void settle_missing_fields(MachineNodeState& machine, const std::vector<Field>& fields,
                           core::DataQuality record_quality, PendingChanges& pending) {
    // The same fields as the last record, which had every variable: none is missing.
    if (pending.same_order && machine.order_covers_all) return;
    std::unordered_set<std::string> seen;
    for (const auto& field : fields) seen.insert(field.path.text());
    for (auto& [path, v] : machine.variables) {
        if (seen.contains(path)) continue;
        if ((path == kAlarmCode || path == kAlarmMessage) && !v.alarm_blanked) {
            v.quality = record_quality;
            v.alarm_blanked = true;
            pending.blanks.push_back(&v);
        } else if (v.quality < record_quality) {
            // A missing field can only be degraded, never repaired.
            v.quality = record_quality;
            pending.degrades.push_back(&v);
        }
    }
}

opcua::Node machine_folder_node(const MachineAddressSpace& state, const core::CanonicalMachineData& record,
                                const NodeId& folder_id) {
    const std::string& id = record.machine.id;
    opcua::Node folder;
    folder.id = folder_id;
    folder.node_class = opcua::NodeClass::object;
    folder.browse_name = opcua::QualifiedName{state.namespace_index, opcua::UaString(id)};
    const bool named = record.machine.name && !record.machine.name->empty();
    folder.display_name.text = named ? *record.machine.name : id;
    folder.references = {{NodeId{0, opcua::ns0::HasTypeDefinition}, true, NodeId{0, opcua::ns0::FolderType}},
                         {NodeId{0, opcua::ns0::Organizes}, false, NodeId{0, opcua::ns0::ObjectsFolder}}};
    return folder;
}

opcua::Node field_variable_node(const MachineAddressSpace& state, const std::string& id, const NodeId& folder_id,
                                const Field& field, const std::string& path, const RecordStamps& stamps) {
    const TagType type = kind_of(field.value);
    opcua::Node node;
    node.id = NodeId{state.namespace_index, fmt::format("{}.{}", id, path)};
    node.node_class = opcua::NodeClass::variable;
    node.browse_name = opcua::QualifiedName{state.namespace_index, opcua::UaString(path)};
    node.display_name.text = path;
    if (!field.unit.empty()) node.description.text = std::string(field.unit);
    node.data_type = data_type_node(type);
    node.access_level = opcua::kAccessCurrentRead;
    node.references = {{NodeId{0, opcua::ns0::HasTypeDefinition}, true, NodeId{0, opcua::ns0::BaseDataVariableType}},
                       {NodeId{0, opcua::ns0::Organizes}, false, folder_id}};
    node.value.value = field_value_to_variant(field.value, type);
    node.value.status = quality_status(field.quality);
    node.value.source_timestamp = stamps.source_time;
    node.value.server_timestamp = stamps.server_time;
    return node;
}

// A new machine's folder and the queued variables; a node id that already
// exists is logged and its field not served. Runs inside the update.
void create_machine_nodes(MachineAddressSpace& state, opcua::AddressSpace& space,
                          const core::CanonicalMachineData& record, bool is_new, MachineNodeState& machine,
                          const std::vector<const Field*>& to_create, const RecordStamps& stamps) {
    const std::string& id = record.machine.id;
    const NodeId folder_id{state.namespace_index, id};
    if (is_new && !space.insert(machine_folder_node(state, record, folder_id)))
        space_log()->warn("OPC-UA node id clash for machine '{}': its folder id already exists", id);
    for (const Field* field : to_create) {
        std::string path = field->path.text();
        opcua::Node node = field_variable_node(state, id, folder_id, *field, path, stamps);
        NodeId node_id = node.id;
        if (space.insert(std::move(node))) {
            ++state.counters->variables;
            const opcua::VariableRef ref = space.variable(node_id);
            TagVariableState tag{std::move(node_id), ref, path, kind_of(field->value), field->quality};
            machine.variables.emplace(std::move(path), std::move(tag));
        } else {
            // Logged once an id (as many ids as the variable limits allow).
            constexpr std::size_t kClashesLogged = 4096;
            if (state.clashes_reported.size() < kClashesLogged && state.clashes_reported.insert(id + "." + path).second)
                space_log()->warn("OPC-UA node id clash: '{}.{}' already exists, field not served", id, path);
            ++state.counters->skipped;
            // It is tried again with the next record: the place it took
            // among the machine's metadata or axes is given back.
            if (field->metadata) --machine.metadata_fields;
            if (field->axis) --machine.axis_fields;
        }
    }
}

// The order the next record is first matched against: this record's
// fields, each with its variable, and whether they reach every variable.
void remember_order(MachineNodeState& machine, const std::vector<Field>& fields, PendingChanges& pending) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (pending.resolved[i] != nullptr) continue;
        auto created = machine.variables.find(fields[i].path.text());
        if (created != machine.variables.end()) pending.resolved[i] = &created->second;
    }
    std::unordered_set<const TagVariableState*> reached(pending.resolved.begin(), pending.resolved.end());
    reached.erase(nullptr);
    machine.order_covers_all = reached.size() == machine.variables.size();
    machine.order = std::move(pending.resolved);
}

// The value a variable holds, changed in place; its data type first when it widened.
opcua::DataValue* value_of(opcua::AddressSpace& space, TagVariableState& v, const std::string& id) {
    if (v.type_changed) {
        v.type_changed = false;
        const auto result = space.set_data_type(v.ref, data_type_node(v.type));
        if (result.is_bad()) {
            space_log()->debug("OPC-UA data type change of {} failed: {}", opcua::node_id_text(v.node_id),
                               opcua::status_text(result));
        }
    }
    DataValue* value = space.value_to_change(v.ref);
    if (value == nullptr)
        space_log()->warn("OPC-UA value update for '{}' failed: {}", id,
                          opcua::status_text(opcua::status::BadNodeIdUnknown));
    return value;
}

// Every change of the record, in one update: readers see all or none.
void apply_changes(opcua::AddressSpace& space, const std::string& id, const PendingChanges& pending,
                   core::DataQuality record_quality, const RecordStamps& stamps) {
    for (const auto& [v, field] : pending.updates) {
        DataValue* value = value_of(space, *v, id);
        if (value == nullptr) continue;
        put_field_value(value->value, field->value, v->type);
        value->status = quality_status(field->quality);
        value->source_timestamp = stamps.source_time;
        value->server_timestamp = stamps.server_time;
    }
    for (TagVariableState* v : pending.blanks) {
        DataValue* value = value_of(space, *v, id);
        if (value == nullptr) continue;
        put_field_value(value->value, FieldValue(std::string()), v->type);
        value->status = quality_status(record_quality);
        value->source_timestamp = stamps.source_time;
        value->server_timestamp = stamps.server_time;
    }
    for (TagVariableState* v : pending.degrades) {
        DataValue* value = value_of(space, *v, id);
        if (value == nullptr) continue;
        value->status = quality_status(record_quality);
        value->server_timestamp = stamps.server_time;
    }
}

}  // namespace

void build_opcua_address_space(MachineAddressSpace& state, const core::CanonicalMachineData& record) {
    const std::string& id = record.machine.id;
    // The machine id is in every node id of its folder, kept until the
    // restart: a long one (a wildcard topic's) is left out like a long path.
    if (id.size() > kMaxRecordFieldPathBytes) {
        ++state.counters->skipped;
        return;
    }
    auto known = state.machines.find(id);
    const bool is_new = known == state.machines.end();
    if (!admit_machine(state, id, is_new)) return;
    ++state.counters->records;
    if (is_new) {
        known = state.machines.try_emplace(id).first;
        ++state.counters->devices;
    }
    MachineNodeState& machine = known->second;

    const core::DataQuality record_quality = record.quality.value_or(core::DataQuality::good);
    const opcua::DateTime source_time = to_date_time(record.timestamp);
    // Kept between records, so that a record of the usual size allocates no lists.
    thread_local std::vector<Field> fields;
    thread_local PendingChanges pending;
    record_fields(record, record_quality, source_time, fields);
    const RecordStamps stamps{source_time, to_date_time(core::Instant::now())};

    pending.clear();
    update_present_fields(state, machine, fields, pending);
    settle_missing_fields(machine, fields, record_quality, pending);
    state.space->update([&](opcua::AddressSpace& space) {
        if (is_new || !pending.to_create.empty())
            create_machine_nodes(state, space, record, is_new, machine, pending.to_create, stamps);
        apply_changes(space, id, pending, record_quality, stamps);
    });
    if (!pending.same_order) remember_order(machine, fields, pending);
}

}  // namespace kelm::opcua_server
