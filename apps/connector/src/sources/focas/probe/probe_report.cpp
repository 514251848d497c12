#include "sources/focas/probe/probe_report.hpp"

#include <cmath>
#include <cstdint>

#include "focas/json_text.hpp"
#include "sources/focas/focas_reading.hpp"

namespace kelm::focas {
namespace {

using json = nlohmann::json;

template <typename T, typename ToJson>
json reading_to_json(const Reading<T>& reading, ToJson to_json) {
    if (reading) {
        return json{{"data", to_json(*reading)}, {"status", "value"}};
    }
    const auto& failure = reading.error();
    return json{{"data", {{"code", failure.code ? json(*failure.code) : json(nullptr)}, {"message", failure.message}}},
                {"status", "failed"}};
}

// The control sends axis characters as Latin-1 bytes; the report is UTF-8.
std::string axis_char_text(char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    return kelm::sources::focas::latin1_to_utf8(&byte, 1);
}

json state_to_json(const StateWord& word) {
    if (word.known) return json(std::string(word.name));
    return json{{"unknown", word.raw}};
}

// Sorted objects (nlohmann::json) become ordered ones in their sorted order.
OrderedJson ordered(const json& value) {
    if (value.is_object()) {
        OrderedJson out = OrderedJson::object();
        for (const auto& [key, member] : value.items()) out[key] = ordered(member);
        return out;
    }
    if (value.is_array()) {
        OrderedJson out = OrderedJson::array();
        for (const auto& element : value) out.push_back(ordered(element));
        return out;
    }
    switch (value.type()) {
        case json::value_t::string: return value.get<std::string>();
        case json::value_t::boolean: return value.get<bool>();
        case json::value_t::number_integer: return value.get<std::int64_t>();
        case json::value_t::number_unsigned: return value.get<std::uint64_t>();
        case json::value_t::number_float: return value.get<double>();
        default: return nullptr;
    }
}

OrderedJson param_refs(const std::vector<ParamRef>& refs) {
    OrderedJson out = OrderedJson::array();
    for (const auto& r : refs) {
        OrderedJson item = OrderedJson::object();
        item["number"] = r.number;
        item["axis"] = r.axis;
        out.push_back(std::move(item));
    }
    return out;
}

OrderedJson text_or_null(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace

char pmc_area_letter(PmcArea area) {
    return "gfyxartkcd"[static_cast<std::size_t>(area)];
}

std::string_view pmc_data_type_name(PmcDataType type) {
    switch (type) {
        case PmcDataType::Byte: return "Byte";
        case PmcDataType::Word: return "Word";
        case PmcDataType::DWord: return "DWord";
    }
    return "Byte";
}

json optional_float_to_json(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

json optional_floats_to_json(const std::vector<std::optional<double>>& values) {
    json out = json::array();
    for (const auto& v : values) out.push_back(optional_float_to_json(v));
    return out;
}

json parameter_values_to_json(const std::vector<ParameterValue>& values) {
    json out = json::array();
    for (const auto& v : values) {
        out.push_back({{"axis", v.axis}, {"data_type", v.data_type}, {"number", v.number}, {"values", v.values}});
    }
    return out;
}

json axis_names_to_json(const std::vector<AxisName>& names) {
    json out = json::array();
    for (const auto& n : names) {
        out.push_back({{"name", axis_char_text(n.name)},
                       {"suffix", n.suffix ? json(axis_char_text(*n.suffix)) : json(nullptr)}});
    }
    return out;
}

json statinfo_to_json(const StatInfo& s) {
    return json{{"alarm", state_to_json(s.alarm)},   {"aut", state_to_json(s.aut)},
                {"edit", state_to_json(s.edit)},     {"emergency", state_to_json(s.emergency)},
                {"motion", state_to_json(s.motion)}, {"mstb", state_to_json(s.mstb)},
                {"run", state_to_json(s.run)}};
}

json sysinfo_to_json(const SysInfo& i) {
    return json{{"addinfo", i.addinfo}, {"axes", i.axes},     {"cnc_type", i.cnc_type}, {"max_axis", i.max_axis},
                {"mt_type", i.mt_type}, {"series", i.series}, {"version", i.version}};
}

json program_numbers_to_json(const ProgramNumbers& n) {
    return json{{"main", n.main}, {"running", n.running}};
}

json executing_block_to_json(const ExecutingBlock& b) {
    return json{{"block", b.block}, {"text", b.text}};
}

json program_entries_to_json(const std::vector<ProgramEntry>& entries) {
    json out = json::array();
    for (const auto& e : entries) out.push_back({{"comment", e.comment}, {"number", e.number}, {"size", e.size}});
    return out;
}

json alarms_to_json(const std::vector<CncAlarm>& alarms) {
    json out = json::array();
    for (const auto& a : alarms) {
        const json type =
            a.type.index ? json(std::string(a.type.name())) : json{{"unknown", static_cast<std::int32_t>(a.type.raw)}};
        out.push_back({{"alarm_type", type},
                       {"axis", a.axis},
                       {"number", a.number},
                       {"text", a.text ? json(*a.text) : json(nullptr)}});
    }
    return out;
}

json macro_values_to_json(const std::vector<MacroValue>& values) {
    json out = json::array();
    for (const auto& v : values) out.push_back({{"number", v.number}, {"value", optional_float_to_json(v.value)}});
    return out;
}

json pmc_values_to_json(const std::vector<PmcValue>& values) {
    json out = json::array();
    for (const auto& v : values) out.push_back({{"address", v.address}, {"value", v.value}});
    return out;
}

json floats_reading_to_json(const Reading<std::vector<std::optional<double>>>& reading) {
    return reading_to_json(reading, optional_floats_to_json);
}

void put_floats_reading(json& object, const std::string& key,
                        const Reading<std::vector<std::optional<double>>>& reading) {
    object[key] = floats_reading_to_json(reading);
}

void put_float_reading(json& object, const std::string& key, const Reading<std::optional<double>>& reading) {
    object[key] = reading_to_json(reading, optional_float_to_json);
}

void put_programs_reading(json& object, const Reading<ProgramNumbers>& reading) {
    object["programs"] = reading_to_json(reading, program_numbers_to_json);
}

void put_alarm_bits_reading(json& object, const Reading<std::uint32_t>& reading) {
    object["alarm_bits"] = reading_to_json(reading, [](std::uint32_t v) { return json(v); });
}

void put_sequence_number_reading(json& object, const Reading<std::int32_t>& reading) {
    object["sequence_number"] = reading_to_json(reading, [](std::int32_t v) { return json(v); });
}

json snapshot_to_json(const MachineSnapshot& s) {
    json out = json::object();
    put_alarm_bits_reading(out, s.alarm_bits);
    put_float_reading(out, "feed_rate", s.feed_rate);
    json positions = json::object();
    put_floats_reading(positions, "absolute", s.positions.absolute);
    positions["axes"] = reading_to_json(s.positions.axes, axis_names_to_json);
    put_floats_reading(positions, "distance_to_go", s.positions.distance_to_go);
    put_floats_reading(positions, "machine", s.positions.machine);
    put_floats_reading(positions, "relative", s.positions.relative);
    out["positions"] = std::move(positions);
    put_programs_reading(out, s.programs);
    put_sequence_number_reading(out, s.sequence_number);
    put_float_reading(out, "spindle_speed", s.spindle_speed);
    out["status"] = reading_to_json(s.status, statinfo_to_json);
    return out;
}

json extended_snapshot_to_json(const ExtendedSnapshot& s) {
    json macros = json::array();
    for (const auto& m : s.macros) {
        macros.push_back(reading_to_json(m, [](const MacroValue& v) {
            return json{{"number", v.number}, {"value", optional_float_to_json(v.value)}};
        }));
    }
    return json{
        {"macros", std::move(macros)},
        {"program_name", s.program_name ? reading_to_json(*s.program_name, [](const std::string& t) { return json(t); })
                                        : json(nullptr)},
        {"servo_load", s.servo_load ? floats_reading_to_json(*s.servo_load) : json(nullptr)}};
}

std::optional<std::vector<std::optional<double>>> reading_values_or_warn(
    const Reading<std::vector<std::optional<double>>>& reading, std::vector<std::string>& warnings) {
    if (reading) return *reading;
    warnings.push_back(reading.error().message);
    return std::nullopt;
}

std::string ProbeReport::serialize() const {
    OrderedJson doc = OrderedJson::object();
    doc["format"] = format;
    doc["host"] = host;
    doc["port"] = port;
    OrderedJson opts = OrderedJson::object();
    opts["macros"] = OrderedJson::array();
    for (auto m : options.macros) opts["macros"].push_back(m);
    opts["params"] = param_refs(options.params);
    opts["diags"] = param_refs(options.diags);
    opts["pmc"] = OrderedJson::array();
    for (const auto& r : options.pmc) {
        OrderedJson item = OrderedJson::object();
        item["area"] = std::string(1, pmc_area_letter(r.area));
        item["data_type"] = r.data_type == PmcDataType::Byte   ? "byte"
                            : r.data_type == PmcDataType::Word ? "word"
                                                               : "d_word";
        item["address"] = r.address;
        item["count"] = r.count;
        opts["pmc"].push_back(std::move(item));
    }
    opts["list_programs"] = options.list_programs;
    opts["exec_block_chars"] = options.exec_block_chars;
    doc["options"] = std::move(opts);
    doc["aborted"] = text_or_null(aborted);
    doc["calls"] = OrderedJson::array();
    for (const auto& c : calls) {
        OrderedJson item = OrderedJson::object();
        item["name"] = c.name;
        item["function"] = c.function;
        item["ok"] = c.ok;
        item["value"] = c.value ? ordered(*c.value) : OrderedJson(nullptr);
        item["error"] = text_or_null(c.error);
        item["ew_code"] = c.ew_code ? OrderedJson(*c.ew_code) : OrderedJson(nullptr);
        doc["calls"].push_back(std::move(item));
    }
    doc["screen"] = OrderedJson::array();
    for (const auto& s : screen) {
        OrderedJson item = OrderedJson::object();
        item["item"] = s.item;
        item["value"] = s.value;
        doc["screen"].push_back(std::move(item));
    }
    return write_json_pretty(doc);
}

}  // namespace kelm::focas
