// The plain-shape reader of a record's JSON value. Every step a record takes
// (a condition, a transform, a sink) reads its value as a record, and the
// general reader behind `deserialize_value` pays for its generality there:
// a virtual source call per value, a path kept for messages, a result per
// field. This one walks the value's members directly and gives up, leaving
// the value to the general reader, at the first thing it does not take as it
// stands, so that what it returns is always what the general reader returns.
#include "core/machine_record_plain_read.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "core/machine_record_fields.hpp"

namespace kelm::core {
namespace {

using Json = nlohmann::json;
// Keys compare as views: lengths first, bytes only for a key of the same length.
using namespace std::string_view_literals;

bool read_number(const Json& v, double& out) {
    switch (v.type()) {
        case Json::value_t::number_float: out = v.get_ref<const Json::number_float_t&>(); return true;
        case Json::value_t::number_integer:
            out = static_cast<double>(v.get_ref<const Json::number_integer_t&>());
            return true;
        case Json::value_t::number_unsigned:
            out = static_cast<double>(v.get_ref<const Json::number_unsigned_t&>());
            return true;
        default: return false;
    }
}

bool read_text(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
}

// An optional text: null is none.
bool read_optional_text(const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    return read_text(v, out.emplace());
}

// A word of the enumeration written as a plain string; its one-member
// object form is the general reader's.
template <class E>
bool read_word(const Json& v, E& out) {
    if (!v.is_string()) return false;
    const auto& text = v.get_ref<const std::string&>();
    for (const auto& w : EnumInfo<E>::words)
        if (w.text == text) {
            out = w.value;
            return true;
        }
    return false;
}

bool read_machine(const Json& v, MachineRef& out) {
    if (!v.is_object()) return false;
    bool has_id = false;
    for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
        if (key == "id"sv) {
            if (!read_text(member, out.id) || out.id.empty()) return false;
            has_id = true;
        } else if (key == "name"sv) {
            if (!read_optional_text(member, out.name)) return false;
        } else {
            return false;
        }
    }
    return has_id;
}

bool read_status(const Json& v, TelemetryStatus& out) {
    if (!v.is_object()) return false;
    bool has_state = false;
    for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
        if (key == "state"sv) {
            if (!read_word(member, out.state)) return false;
            has_state = true;
        } else if (key == "alarmCode"sv) {
            if (!read_optional_text(member, out.alarm_code)) return false;
        } else if (key == "alarmMessage"sv) {
            if (!read_optional_text(member, out.alarm_message)) return false;
        } else {
            return false;
        }
    }
    return has_state;
}

bool read_spindle(const Json& v, std::optional<TelemetrySpindle>& out) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    TelemetrySpindle spindle;
    bool has_speed = false;
    for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
        if (key == "speed"sv) {
            if (!read_number(member, spindle.speed)) return false;
            has_speed = true;
        } else if (key == "load"sv) {
            double load = 0.0;
            if (member.is_null()) continue;
            if (!read_number(member, load)) return false;
            spindle.load = load;
        } else {
            return false;
        }
    }
    if (!has_speed) return false;
    out = std::move(spindle);
    return true;
}

bool read_axes(const Json& v, std::vector<TelemetryAxesItem>& out) {
    if (!v.is_array()) return false;
    const auto& items = v.get_ref<const Json::array_t&>();
    out.reserve(items.size());
    for (const auto& item : items) {
        if (!item.is_object()) return false;
        TelemetryAxesItem& axis = out.emplace_back();
        unsigned found = 0;
        for (const auto& [key, member] : item.get_ref<const Json::object_t&>()) {
            if (key == "name"sv) {
                if (!read_text(member, axis.name)) return false;
                found |= 1;
            } else if (key == "position"sv) {
                if (!read_number(member, axis.position)) return false;
                found |= 2;
            } else if (key == "unit"sv) {
                if (!read_text(member, axis.unit)) return false;
                found |= 4;
            } else {
                return false;
            }
        }
        if (found != 7) return false;
    }
    return true;
}

bool read_metadata(const Json& v, RecordMetadata& out) {
    if (!v.is_object()) return false;
    const auto& members = v.get_ref<const Json::object_t&>();
    // The members come in key order, so each goes in at the end.
    for (const auto& [key, member] : members) out.emplace_hint(out.end(), key, member);
    return true;
}

bool read_value_quality(const Json& v, ValueQualityMap& out) {
    if (!v.is_object()) return false;
    for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
        DataQuality quality = DataQuality::good;
        if (!read_word(member, quality)) return false;
        out.emplace_hint(out.end(), key, quality);
    }
    return true;
}

bool read_timestamp(const Json& v, Instant& out) {
    if (!v.is_string()) return false;
    auto t = parse_rfc3339_lenient(v.get_ref<const std::string&>());
    // The general reader names why.
    if (!t || !within_written_years(*t)) return false;
    out = *t;
    return true;
}

// One top-level member into the record; false when the general reader must
// take the value.
bool read_member(std::string_view key, const Json& member, CanonicalMachineData& out, unsigned& required) {
    if (key == "machine"sv) {
        required |= 1;
        return read_machine(member, out.machine);
    }
    if (key == "source"sv) {
        required |= 2;
        return read_text(member, out.source);
    }
    if (key == "status"sv) {
        required |= 4;
        return read_status(member, out.status);
    }
    if (key == "timestamp"sv) {
        required |= 8;
        return read_timestamp(member, out.timestamp);
    }
    if (key == "metadata"sv) return read_metadata(member, out.metadata);
    if (key == "axes"sv) return read_axes(member, out.axes);
    if (key == "spindle"sv) return read_spindle(member, out.spindle);
    if (key == "quality"sv) {
        if (member.is_null()) return true;
        DataQuality quality = DataQuality::good;
        if (!read_word(member, quality)) return false;
        out.quality = quality;
        return true;
    }
    if (key == "valueQuality"sv) return read_value_quality(member, out.value_quality);
    return false;
}

}  // namespace

std::optional<CanonicalMachineData> read_plain_record_value(const nlohmann::json& value, bool skip_reserved) {
    if (!value.is_object()) return std::nullopt;
    CanonicalMachineData out;
    unsigned required = 0;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (skip_reserved && !key.empty() && key.front() == '_') continue;
        if (!read_member(key, member, out, required)) return std::nullopt;
    }
    if (required != 15) return std::nullopt;
    return out;
}

}  // namespace kelm::core
