// The walk follows object members in key order (JSON objects are maps
// ordered by name here) and array elements in document order. Members of an
// unexpected type are skipped, never an error.
#include "sources/mtconnect/mtconnect_streams.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "core/machine_record_weight.hpp"
#include "core/text.hpp"

namespace kelm::sources::mtconnect {
namespace {

using nlohmann::json;

// Names the walk passes through instead of reading as observations. A container under one of them
// (Samples, Events) is searched further, and a scalar under one (uuid, sequence) yields nothing. A
// name not listed becomes an element: an unlisted `foo` with the value 3 is an observation of foo.
// The match is case-sensitive. The array size has to grow with the list, since too many
// initializers do not compile and too few leave empty names at the end.
constexpr std::array<std::string_view, 61> kStructural = {"MTConnectStreams",
                                                          "MTConnectDevices",
                                                          "Header",
                                                          "Streams",
                                                          "Devices",
                                                          "DeviceStream",
                                                          "ComponentStream",
                                                          "Samples",
                                                          "Events",
                                                          "Condition",
                                                          "DataItems",
                                                          "Agent",
                                                          "Device",
                                                          "Components",
                                                          "Component",
                                                          "Descriptions",
                                                          "Configuration",
                                                          "Coordinates",
                                                          "Axes",
                                                          "Kinematics",
                                                          "References",
                                                          "Relations",
                                                          "Composition",
                                                          "dataValue",
                                                          "value",
                                                          "text",
                                                          "result",
                                                          "nativeCode",
                                                          "nativeSeverity",
                                                          "dataItemId",
                                                          "timestamp",
                                                          "name",
                                                          "subType",
                                                          "compositionId",
                                                          "sequence",
                                                          "uuid",
                                                          "id",
                                                          "instanceId",
                                                          "sender",
                                                          "version",
                                                          "creationTime",
                                                          "firstSequence",
                                                          "lastSequence",
                                                          "nextSequence",
                                                          "deviceModelChangeTime",
                                                          "bufferSize",
                                                          "component",
                                                          "sampleRate",
                                                          "observedDelta",
                                                          "category",
                                                          "type",
                                                          "units",
                                                          "statistic",
                                                          "duration",
                                                          "resetTriggered",
                                                          "assetType",
                                                          "assetId",
                                                          "assetCount",
                                                          "hash",
                                                          "size",
                                                          "key"};

bool structural(std::string_view name) {
    return std::find(kStructural.begin(), kStructural.end(), name) != kStructural.end();
}

// A member of another type counts as absent, so a numeric `name` reads as no name.
std::optional<std::string> string_member(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A non-negative integer written without fraction or exponent, or text of
// an optional "+" and decimal digits that fits 64 bits.
std::optional<std::uint64_t> read_u64(const json& value) {
    // The JSON parser stores an integer without a minus sign as unsigned; the signed branch below
    // meets negative ones and integers that a program built from signed values.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
        return std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Runs after one "+" has been dropped, so "+7" reads as 7, while "++7", "7 " and a lone "+"
    // read as nothing.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // A number past 64 bits is reported through `ec`: "18446744073709551616" gives nothing, not a
    // wrapped 0.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

// RFC 3339, or the same without a zone taken as UTC.
std::optional<core::Instant> read_time(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (auto t = core::parse_rfc3339_strict(text)) return *t;
    // Nineteen characters are a ten-character date, the T and an eight-character time, so index 10
    // is read only when the text reaches that far.
    if (text.size() >= 19 && text[10] == 'T') {
        if (auto t = core::parse_rfc3339_strict(text + "Z")) return *t;
    }
    return std::nullopt;
}

// Gathers pointers into the document, which has to outlive them. A DeviceStream is not searched
// for further ones inside it. An array under that name gives one entry per element whatever its
// type, which is why choose_stream tests for an object before it reads a name.
void walk_streams(const json& value, std::vector<const json*>& out) {
    if (value.is_array()) {
        for (const auto& element : value) walk_streams(element, out);
    } else if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            if (name == "DeviceStream") {
                if (member.is_array())
                    for (const auto& s : member) out.push_back(&s);
                else
                    out.push_back(&member);
            } else {
                walk_streams(member, out);
            }
        }
    }
}

// Takes each observation in document order; false stops the walk. An
// agent's document can hold millions of bare values, so a reader keeps only
// what it needs of them rather than a list of all.
using Visit = std::function<bool(MtConnectObservation)>;

// Declared ahead because the two functions call each other: the container walk hands members to
// `observe`, and `observe` hands back what carries no value of its own. False means the visitor
// has stopped, and each caller passes it up at once.
bool walk_container(const json& container, const Visit& visit);

bool observe(std::string_view element, const json& value, const Visit& visit) {
    // A null yields no observation, as the container walk finds nothing in it. An array nested in
    // an array loses the element name: its scalars are skipped and its objects are searched by
    // their own member names.
    if (value.is_null() || value.is_array()) return walk_container(value, visit);
    // A bare scalar such as "Execution": "ACTIVE" has no id, sequence or time, so its key later
    // comes from the element name alone.
    if (!value.is_object()) return visit(MtConnectObservation{.element = std::string(element), .value = value});
    const json* found = nullptr;
    // The first of these that is present wins, even when it is null: with "value" null and
    // "result" 5 the observation holds null.
    for (const char* member : {"dataValue", "value", "result", "text"}) {
        if (const auto it = value.find(member); it != value.end()) {
            found = &*it;
            break;
        }
    }
    // An object without a value member is a wrapper. For "Path": {"Execution": {"value":
    // "ACTIVE"}} the walk goes on inside Path and yields one Execution.
    if (found == nullptr) return walk_container(value, visit);
    MtConnectObservation o;
    o.element = std::string(element);
    o.value = *found;
    // An unreadable sequence or timestamp leaves its field empty and the observation is still
    // kept. One without a sequence sorts as 0 when a sample is read.
    if (const auto it = value.find("sequence"); it != value.end()) o.sequence = read_u64(*it);
    o.data_item_id = string_member(value, "dataItemId");
    o.name = string_member(value, "name");
    o.native_code = string_member(value, "nativeCode");
    if (const auto it = value.find("timestamp"); it != value.end()) o.timestamp = read_time(*it);
    return visit(std::move(o));
}

bool walk_container(const json& container, const Visit& visit) {
    if (container.is_array()) {
        for (const auto& element : container)
            if (!walk_container(element, visit)) return false;
        return true;
    }
    if (!container.is_object()) return true;
    for (const auto& [name, member] : container.items()) {
        // A structural member is walked without its name; other members pass theirs on as the
        // element. Under such a name each array entry is an observation of its own, so "Fault"
        // with two objects that hold a value gives two Faults.
        if (structural(name)) {
            if (!walk_container(member, visit)) return false;
        } else if (member.is_array()) {
            for (const auto& element : member)
                if (!observe(name, element, visit)) return false;
        } else if (!observe(name, member, visit)) {
            return false;
        }
    }
    return true;
}

// Finds the part of the document that belongs to this device. The pointer leads into `doc` and is
// good only as long as `doc` is.
Result<const json*> choose_stream(const MtConnectDeviceState& state, const json& doc) {
    const auto streams = collect_device_streams(doc);
    // With no DeviceStream at all, the whole document is read as the device's own, and a
    // configured device name is not compared with anything.
    if (streams.empty()) return &doc;
    const auto name_of = [](const json* s) -> std::optional<std::string> {
        if (!s->is_object()) return std::nullopt;
        return string_member(*s, "name");
    };
    if (!state.device_name) {
        // A stream without a name passes too, since an empty optional differs from "Agent".
        for (const json* s : streams)
            if (name_of(s) != std::optional<std::string>("Agent")) return s;
        return fail("no non-Agent DeviceStream in MTConnect streams");
    }
    for (const json* s : streams)
        if (name_of(s) == state.device_name) return s;
    // A lone stream without a name is taken for the configured device, as nothing in it says
    // otherwise. A lone stream with a different name still ends in the error below.
    if (streams.size() == 1 && !name_of(streams.front())) return streams.front();
    return fail("device '" + *state.device_name + "' not found in MTConnect streams");
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An element that raises an alarm, whose code and text a record copies.
bool is_alarm_element(std::string_view e) {
    // Suffixes are compared, so a longer name such as "AxisFault" counts as well, and a warning
    // raises the alarm just as a fault does. "EmergencyStop" does not end in "Emergency"; callers
    // handle it in an earlier branch, where its value decides.
    return ends_with(e, "Fault") || ends_with(e, "Warning") || ends_with(e, "Emergency") || e == "System";
}

std::optional<double> read_decimal(const json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    // std::from_chars takes a leading minus but no plus, so the plus is dropped here. Without the
    // second test "+-5" would then read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    double out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text has to be the number: "12.5 rpm" stops at the space and gives nothing, and so
    // does empty text.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // "nan" and "inf" read as numbers but are none: a record cannot carry them.
    if (!std::isfinite(out)) return std::nullopt;
    return out;
}

// Each number but zero is active. Text other than the three words below, such as "ARMED", is not,
// and neither is a null, an array or an object.
bool emergency_active(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (!value.is_string()) return false;
    const auto lower = core::ascii_lower(value.get_ref<const std::string&>());
    return lower == "1" || lower == "active" || lower == "triggered";
}

}  // namespace

// Sets only what the configuration gives. The observations, the instance id and the next sequence
// are filled later by read_streams_document.
MtConnectDeviceState MtConnectDeviceState::create(const MtConnectDevice& device) {
    MtConnectDeviceState s;
    s.id = device.id;
    s.agent_url = device.agent_url;
    s.name = device.name;
    s.device_name = device.device_name;
    s.timeout_ms = device.timeout_ms;
    return s;
}

std::vector<const json*> collect_device_streams(const json& doc) {
    std::vector<const json*> out;
    walk_streams(doc, out);
    return out;
}

// All or nothing: with `max` 2, two observations are returned, while a third ends the walk and
// gives an empty optional instead of a shortened list.
std::optional<std::vector<MtConnectObservation>> collect_observations(const json& container, std::size_t max) {
    std::vector<MtConnectObservation> out;
    const bool whole = walk_container(container, [&](MtConnectObservation o) {
        if (out.size() == max) return false;
        out.push_back(std::move(o));
        return true;
    });
    if (!whole) return std::nullopt;
    return out;
}

// Reads a single element outside a full walk. The list is empty for a null and can hold several
// entries when the value is a wrapper or an array.
std::vector<MtConnectObservation> read_observation(std::string_view element, const json& value) {
    std::vector<MtConnectObservation> out;
    observe(element, value, [&](MtConnectObservation o) {
        out.push_back(std::move(o));
        return true;
    });
    return out;
}

const json* find_header(const json& doc) {
    if (doc.is_array()) {
        for (const auto& element : doc)
            if (const json* h = find_header(element)) return h;
        return nullptr;
    }
    if (!doc.is_object()) return nullptr;
    // A Header at this level wins over one nested deeper; otherwise the members are searched depth
    // first in key order and the first hit is taken. Its type is not tested here, so callers check
    // for an object before looking inside.
    if (const auto it = doc.find("Header"); it != doc.end()) return &*it;
    for (const auto& [name, member] : doc.items())
        if (const json* h = find_header(member)) return h;
    return nullptr;
}

// A missing header, a header that is no object, an absent member and an unreadable number all give
// the same empty result, which callers take as "keep the old value".
std::optional<std::uint64_t> mtconnect_header_u64(const json& doc, std::string_view member) {
    const json* header = find_header(doc);
    if (header == nullptr || !header->is_object()) return std::nullopt;
    const auto it = header->find(member);
    if (it == header->end()) return std::nullopt;
    return read_u64(*it);
}

bool is_unavailable(const json& value) {
    return value.is_string() && core::ascii_lower(value.get_ref<const std::string&>()) == "unavailable";
}

// Decides which observations replace each other in the map. The data item id comes first. Without
// one, the four condition states share a key by name, so a Normal named c1 replaces the Fault
// named c1 under "condition:c1". Other elements use the element and name, as in "Position:X", or
// the element alone.
std::string observation_key(const MtConnectObservation& o) {
    if (o.data_item_id) return *o.data_item_id;
    if (o.element == "Fault" || o.element == "Normal" || o.element == "Warning" || o.element == "Unavailable")
        return "condition:" + o.name.value_or("");
    if (!o.name) return o.element;
    return o.element + ":" + *o.name;
}

// Works out the run state, alarm texts and spindle speed from everything the device currently
// holds. RunStateTally keeps the same state step by step, so a changed test or ranking here has to
// be changed there too.
MtConnectSnapshot derive_snapshot(const ObservationMap& observations) {
    MtConnectSnapshot s;
    std::optional<bool> execution_active;
    bool alarm = false;
    for (const auto& [key, o] : observations) {
        const auto& e = o.element;
        if (e == "Execution") {
            if (is_unavailable(o.value)) {
                s.unavailable = true;
            } else if (!execution_active) {
                // Only the first available Execution in map order counts: with READY under key a
                // and ACTIVE under key b the device is idle. An unavailable one does not take that
                // place, but makes the whole state unknown.
                execution_active =
                    o.value.is_string() && core::ascii_upper(o.value.get_ref<const std::string&>()) == "ACTIVE";
            }
        } else if (e == "Availability") {
            if (is_unavailable(o.value)) s.unavailable = true;
        } else if (e == "EmergencyStop") {
            if (emergency_active(o.value)) alarm = true;
        } else if (e == "SpindleSpeed" || e == "RotaryVelocity") {
            // An unreadable speed leaves an earlier one standing; among several readable ones the
            // last in map order remains.
            if (auto speed = read_decimal(o.value)) s.spindle_speed = speed;
        } else if (is_alarm_element(e)) {
            alarm = true;
            const bool text = o.value.is_string() && !o.value.get_ref<const std::string&>().empty();
            // Code and message are each filled by the first alarm element that has one, so they
            // can come from different entries. Without a native code the text serves as both: a
            // Fault with the value "E12" gives code and message "E12". An active EmergencyStop
            // raises the alarm but fills neither.
            if (!s.alarm_code) {
                if (o.native_code)
                    s.alarm_code = o.native_code;
                else if (text)
                    s.alarm_code = o.value.get<std::string>();
            }
            if (!s.alarm_message && text) s.alarm_message = o.value.get<std::string>();
        }
    }
    // Unavailable outranks an alarm, and an alarm outranks Execution. An empty optional does not
    // equal false, so a device that sent no Execution falls through to running, and `no_execution`
    // marks that this was assumed.
    if (s.unavailable)
        s.state = core::RunState::unknown;
    else if (alarm)
        s.state = core::RunState::alarm;
    else if (execution_active == false)
        s.state = core::RunState::idle;
    else
        s.state = core::RunState::running;
    s.no_execution = !execution_active.has_value() && !s.unavailable && !alarm;
    return s;
}

// Each record carries the whole observation map, not just what changed, so its size grows with all
// the device has sent; sample_cost adds that up beforehand.
core::CanonicalMachineData build_mtconnect_record(const MtConnectDeviceState& state,
                                                  std::optional<core::Instant> time) {
    core::CanonicalMachineData record;
    std::set<std::string> given;
    for (const auto& [key, o] : state.observations) {
        std::string label = o.name ? *o.name : o.data_item_id ? *o.data_item_id : o.element;
        // Two entries may share a name. With keys x1 and x2 both named X, the first in map order
        // keeps "X" and the second becomes "X#x2", so neither overwrites the other in the
        // metadata.
        if (given.contains(label)) label += "#" + key;
        given.insert(label);
        record.metadata[label] = o.value;
    }
    const auto snapshot = derive_snapshot(state.observations);
    record.source = "mtconnect";
    record.machine.id = core::machine_id_or_unknown(state.id);
    record.machine.name = state.name;
    record.status.state = snapshot.state;
    record.status.alarm_code = snapshot.alarm_code;
    record.status.alarm_message = snapshot.alarm_message;
    if (snapshot.spindle_speed)
        record.spindle = core::TelemetrySpindle{.load = std::nullopt, .speed = *snapshot.spindle_speed};
    // An unavailable device makes the whole record bad. A missing Execution only marks
    // `status.state` as uncertain, because the other values were still reported.
    record.quality = snapshot.unavailable ? core::DataQuality::bad : core::DataQuality::good;
    if (snapshot.no_execution) record.value_quality["status.state"] = core::DataQuality::uncertain;
    // With no readable time in the document or observation, the record gets the moment of
    // building.
    record.timestamp = time ? *time : core::Instant::now();
    return record;
}

namespace {

// The run state of an observation map kept up to date entry by entry, as
// derive_snapshot gives it: a sample's state changes then cost a look-up per
// observation, not a walk over every entry the device ever sent.
class RunStateTally {
public:
    explicit RunStateTally(const ObservationMap& observations) {
        for (const auto& [key, o] : observations) add(key, o);
    }

    // Each `remove` has to get the key and the very observation that was added, since it works out
    // again from the value what to take back. When c1 turns from Fault to Normal, removing the
    // Fault brings the alarms from 1 to 0 and adding the Normal counts nothing, so the alarm ends.
    void add(const std::string& key, const MtConnectObservation& o) { count(key, o, 1); }
    void remove(const std::string& key, const MtConnectObservation& o) { count(key, o, -1); }

    core::RunState state() const {
        // The same ranking as in derive_snapshot; with no Execution held the answer is running
        // there as well.
        if (unavailable_ > 0) return core::RunState::unknown;
        if (alarms_ > 0) return core::RunState::alarm;
        // The first available Execution in key order decides.
        if (!executions_.empty() && !executions_.begin()->second) return core::RunState::idle;
        return core::RunState::running;
    }

private:
    // The same tests, in the same order, as derive_snapshot.
    void count(const std::string& key, const MtConnectObservation& o, int sign) {
        const auto& e = o.element;
        if (e == "Execution") {
            if (is_unavailable(o.value)) {
                unavailable_ += sign;
            } else if (sign > 0) {
                executions_.insert_or_assign(
                    key, o.value.is_string() && core::ascii_upper(o.value.get_ref<const std::string&>()) == "ACTIVE");
            } else {
                executions_.erase(key);
            }
        } else if (e == "Availability") {
            if (is_unavailable(o.value)) unavailable_ += sign;
        } else if (e == "EmergencyStop") {
            if (emergency_active(o.value)) alarms_ += sign;
        } else if (e == "SpindleSpeed" || e == "RotaryVelocity") {
            return;  // a speed never moves the state
        } else if (is_alarm_element(e)) {
            alarms_ += sign;
        }
    }

    // Counts rather than flags: with two faults held, clearing one leaves 1 and the alarm stands.
    std::int64_t unavailable_ = 0;
    std::int64_t alarms_ = 0;
    // Ordered by key, so that begin() is the entry derive_snapshot would meet first.
    std::map<std::string, bool> executions_;  // key -> ACTIVE, available entries only
};

}  // namespace

// Rehearses the sample branch of read_streams_document without touching the state, and adds up the
// records that read would build. The sort, the keys, the tally and the rule for the last record
// have to stay in step with it, or the cost no longer describes the read. If no stream fits the
// device, the cost is returned as it starts out, and the read itself reports the error.
SampleCost sample_cost(const MtConnectDeviceState& state, const json& doc, std::size_t max_observations) {
    SampleCost cost;
    const auto stream = choose_stream(state, doc);
    if (!stream) return cost;
    auto collected = collect_observations(**stream, max_observations);
    if (!collected) {
        cost.too_many = true;
        return cost;
    }
    auto& observations = *collected;
    // Only what the agent numbered counts against the requested count; a
    // stream's own attributes (componentId, ...) read as unnumbered entries.
    cost.numbered = static_cast<std::size_t>(
        std::count_if(observations.begin(), observations.end(), [](const auto& o) { return o.sequence.has_value(); }));
    // The read below, walked without building: each state change makes a
    // record of every entry the map holds by then.
    std::stable_sort(observations.begin(), observations.end(),
                     [](const auto& a, const auto& b) { return a.sequence.value_or(0) < b.sequence.value_or(0); });
    RunStateTally tally(state.observations);
    // Stands in for the writes to the state's map: the latest observation of each key met so far.
    // The pointers lead into `observations`, which must not grow or be reordered after the sort.
    std::map<std::string, const MtConnectObservation*> taken;
    std::size_t entries = state.observations.size();
    // What the map's entries weigh by then: each record copies every one,
    // so one large entry and many state changes cost their product. An
    // entry's record copy is its label (its name, id or element, with
    // "#key" when two collide) and its value; an alarm's native code and
    // text go into the status as well.
    const auto weight = [](const std::string& key, const MtConnectObservation& o) {
        const std::string& label = o.name ? *o.name : o.data_item_id ? *o.data_item_id : o.element;
        const std::size_t value = core::json_value_weight(o.value);
        // Counts the "#key" part for each entry, whether or not its label collides, so the sum
        // errs on the high side. Name X, key x1 and a value weighing 8 give 1 + 1 + 2 + 8 = 12.
        std::size_t bytes = label.size() + 1 + key.size() + value;
        if (is_alarm_element(o.element)) bytes += value + (o.native_code ? o.native_code->size() : 0);
        return bytes;
    };
    std::size_t held = 0;
    for (const auto& [key, o] : state.observations) held += weight(key, o);
    // Sums over records, not a final size: one record at 3 entries and another at 4 give 7
    // entries.
    const auto count_record = [&] {
        ++cost.records;
        cost.entries += entries;
        cost.bytes += held;
    };
    auto previous = tally.state();
    bool last_made_record = false;
    for (const auto& o : observations) {
        auto key = observation_key(o);
        const MtConnectObservation* before = nullptr;
        // `taken` is asked first, because what it holds has already replaced the state's entry for
        // that key. Only a key found in neither makes the map grow.
        if (const auto t = taken.find(key); t != taken.end())
            before = t->second;
        else if (const auto k = state.observations.find(key); k != state.observations.end())
            before = &k->second;
        else
            ++entries;
        // The replaced entry leaves the tally and the weight before the new one goes in. Otherwise
        // a repeated key would count twice, and an alarm that has cleared would seem to last.
        if (before != nullptr) {
            tally.remove(key, *before);
            held -= weight(key, *before);
        }
        tally.add(key, o);
        held += weight(key, o);
        taken.insert_or_assign(std::move(key), &o);
        const auto now_state = tally.state();
        last_made_record = now_state != previous;
        if (last_made_record) {
            count_record();
            previous = now_state;
        }
    }
    // The same closing rule as the read: a sample that is empty, or whose last observation left
    // the state as it was, costs one more record.
    if (!last_made_record) count_record();
    cost.held_entries = entries;
    return cost;
}

// Turns one document into records and brings the device's state up to date. A current document
// replaces the observation map and gives one record. A sample changes the map entry by entry and
// gives a record at each change of run state, plus a closing one if the last observation made
// none. When no stream fits the device, the state is left untouched.
Result<std::vector<core::CanonicalMachineData>> read_streams_document(MtConnectDeviceState& state, const json& doc,
                                                                      ReadMode mode) {
    auto stream = choose_stream(state, doc);
    if (!stream) return std::unexpected(stream.error());
    // Shared by both modes but called at different points: a current document moves the instance
    // id and next sequence only once it has passed the bound, so a refused one leaves them as they
    // were. A member that cannot be read keeps its old value.
    const auto take_header = [&] {
        if (auto v = mtconnect_header_u64(doc, "instanceId")) state.instance_id = v;
        if (auto v = mtconnect_header_u64(doc, "nextSequence")) state.next_sequence = v;
    };
    std::optional<core::Instant> document_time;
    if (const json* header = find_header(doc); header != nullptr && header->is_object()) {
        if (const auto it = header->find("creationTime"); it != header->end()) document_time = read_time(*it);
    }

    std::vector<core::CanonicalMachineData> records;
    if (mode == ReadMode::current) {
        // Straight into a map: what it holds grows with the distinct data
        // items, not with how many values the agent repeats. Past the bound
        // a sample would refuse too, the device keeps its map and reads the
        // current document again next time.
        ObservationMap fresh;
        bool too_many = false;
        walk_container(**stream, [&](MtConnectObservation o) {
            auto key = observation_key(o);
            // At the bound only a new key is refused; a further value for a key already held still
            // replaces the earlier one.
            if (fresh.size() >= kMaxStreamObservations && !fresh.contains(key)) {
                too_many = true;
                return false;
            }
            fresh.insert_or_assign(std::move(key), std::move(o));
            return true;
        });
        if (too_many) return fail(fmt::format("current holds more than {} observations", kMaxStreamObservations));
        take_header();
        // Has to come before the record is built, as build_mtconnect_record reads the map from the
        // state.
        state.observations = std::move(fresh);
        records.push_back(build_mtconnect_record(state, document_time));
        return records;
    }
    take_header();
    // A sample is read after `sample_cost` has bounded its observations.
    auto observations = *collect_observations(**stream, std::numeric_limits<std::size_t>::max());
    // The walk goes by member name, so sequence 9 under Events comes before sequence 4 under
    // Samples. Sorting puts the changes back in the agent's order. Unnumbered entries count as 0
    // and go first, and equal numbers keep their document order.
    std::stable_sort(observations.begin(), observations.end(),
                     [](const auto& a, const auto& b) { return a.sequence.value_or(0) < b.sequence.value_or(0); });
    // Starts from what earlier reads left in the map, so only a change against the last known
    // state makes a record.
    RunStateTally tally(state.observations);
    auto previous = tally.state();
    bool last_made_record = false;
    for (auto& o : observations) {
        // Taken before `o` is moved into the map, as is the key; the record below still needs the
        // time.
        const auto timestamp = o.timestamp;
        auto key = observation_key(o);
        auto at = state.observations.find(key);
        if (at != state.observations.end()) {
            // The old value has to leave the tally before the next line overwrites it, as nothing
            // could take it back afterwards.
            tally.remove(at->first, at->second);
            at->second = std::move(o);
        } else {
            at = state.observations.emplace(std::move(key), std::move(o)).first;
        }
        tally.add(at->first, at->second);
        const auto now_state = tally.state();
        last_made_record = now_state != previous;
        if (last_made_record) {
            // Built at once, while the map holds exactly what was known at this observation. From
            // an empty map, ACTIVE then READY gives one record, at READY, because no Execution
            // already counts as running. A Position after them changes no state and leads to the
            // closing record below, so there are two.
            records.push_back(build_mtconnect_record(state, timestamp));
            previous = now_state;
        }
    }
    // Carries later values that changed no state, under the document's creation time. It also
    // gives an empty sample its one record, so a successful read returns at least one.
    if (!last_made_record) records.push_back(build_mtconnect_record(state, document_time));
    return records;
}

}  // namespace kelm::sources::mtconnect
