#include "focas/sim_state.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "focas/functions.hpp"

namespace kelm::focas {
namespace {

constexpr EwCode EW_OK = 0;
constexpr EwCode EW_FUNC = 1;
constexpr EwCode EW_LENGTH = 2;
constexpr EwCode EW_NUMBER = 3;
constexpr EwCode EW_ATTRIB = 4;
constexpr EwCode EW_DATA = 5;

constexpr std::uint32_t kPmcAreaSize[PMC_AREA_COUNT] = {1000, 1000, 1000, 1000, 50, 9100, 400, 100, 400, 10000};
constexpr double kRapidRate = 12000;
constexpr int kMaxStepsPerTick = 10000;

using Args = std::int32_t[5];

ProgramLine line(std::string text, std::optional<double> spindle, std::optional<double> x, std::optional<double> y,
                 std::optional<double> z, double feed, bool rapid) {
    return ProgramLine{spindle, std::move(text), {x, y, z}, feed, rapid};
}

void store_pmc(SimState& s, std::size_t area, std::uint32_t address, std::uint32_t value, std::size_t size) {
    for (std::size_t k = 0; k < size; ++k) {
        s.pmc[area][address + static_cast<std::uint32_t>(k)] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - k)));
    }
}

const ProgramLine* current_line(const SimState& s) {
    auto it = s.programs.find(s.current_program);
    if (it == s.programs.end() || s.line_index >= it->second.lines.size()) {
        return nullptr;
    }
    return &it->second.lines[s.line_index];
}

void advance_line(SimState& s) {
    ++s.line_index;
    auto it = s.programs.find(s.current_program);
    if (it == s.programs.end() || s.line_index >= it->second.lines.size()) {
        cycle_end(s);
    }
}

ResponseSubPacket answer(const RequestSubPacket& r, EwCode result, Bytes data = {}) {
    return ResponseSubPacket{r.cls, r.function, result, result == EW_OK ? std::move(data) : Bytes{}};
}

std::optional<double> opt(double v) {
    return v;
}

ResponseSubPacket program_list(const SimState& s, const RequestSubPacket& r) {
    if (r.args[0] < 0 || r.args[1] <= 0) return answer(r, EW_NUMBER);
    const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(r.args[1]), 19);
    std::vector<ProgramEntry> entries;
    for (auto it = s.programs.lower_bound(static_cast<std::uint32_t>(r.args[0]));
         it != s.programs.end() && entries.size() < limit; ++it) {
        entries.push_back(
            ProgramEntry{it->first, static_cast<std::uint32_t>(program_text(it->second).size()), it->second.name});
    }
    return answer(r, EW_OK, encode_program_entries(entries));
}

ResponseSubPacket read_data_range(const SimState& s, const RequestSubPacket& r, bool diagnosis) {
    const auto& map = diagnosis ? s.diagnosis : s.parameters;
    const std::int32_t first = r.args[0];
    const std::int32_t last = r.args[1];
    const std::int32_t axis = r.args[2];
    if (first < 0 || last < first) return answer(r, EW_NUMBER);
    const std::size_t n = s.max_axis;
    const std::int64_t per_read = std::max<std::int64_t>(1, 1400 / static_cast<std::int64_t>(4 * n + 8));
    if (std::int64_t{last} - first >= per_read) return answer(r, EW_LENGTH);
    Bytes data;
    for (std::int64_t number = first; number <= last; ++number) {
        auto it = map.find(static_cast<std::uint32_t>(number));
        if (it == map.end()) return answer(r, EW_NUMBER);
        const DataEntry& entry = it->second;
        std::vector<std::int32_t> selected;
        if (axis == -1) {
            selected.assign(entry.values.begin(),
                            entry.values.begin() + static_cast<std::ptrdiff_t>(std::min(n, entry.values.size())));
        } else if (axis == 0) {
            if (!entry.values.empty()) selected.push_back(entry.values.front());
        } else if (axis < -1 || static_cast<std::size_t>(axis) > entry.values.size()) {
            return answer(r, EW_NUMBER);
        } else {
            selected.push_back(entry.values[static_cast<std::size_t>(axis) - 1]);
        }
        const bool masked = diagnosis ? (entry.data_type == 0 || entry.data_type == 3 || entry.data_type == 4)
                                      : (entry.data_type == 0 || entry.data_type == 1);
        put32(data, static_cast<std::uint32_t>(number));
        put16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(axis)));
        put16(data, entry.data_type);
        for (std::size_t i = 0; i < n; ++i) {
            std::int32_t v = i < selected.size() ? selected[i] : 0;
            if (masked) v &= 0xff;
            put32(data, static_cast<std::uint32_t>(v));
        }
    }
    return answer(r, EW_OK, std::move(data));
}

ResponseSubPacket macro_read(const SimState& s, const RequestSubPacket& r) {
    const std::int32_t first = r.args[0];
    const std::int32_t last = r.args[1];
    if (first <= 0 || last < first) return answer(r, EW_NUMBER);
    if (std::int64_t{last} - first > 999) return answer(r, EW_LENGTH);
    std::vector<std::optional<double>> values;
    for (std::int64_t n = first; n <= last; ++n) {
        auto it = s.macros.find(static_cast<std::uint32_t>(n));
        values.push_back(it == s.macros.end() ? std::nullopt : std::optional<double>(it->second));
    }
    return answer(r, EW_OK, encode_macro_values(values));
}

ResponseSubPacket sysinfo(const SimState& s, const RequestSubPacket& r) {
    Bytes data;
    put16(data, s.addinfo);
    put16(data, s.max_axis);
    for (const auto& [text, width, right] : {std::tuple{&s.cnc_type, 2, true},
                                             {&s.mt_type, 2, true},
                                             {&s.series, 4, false},
                                             {&s.version, 4, false},
                                             {&s.axes_text, 2, true}}) {
        const Bytes field = encode_text_field(*text, static_cast<std::size_t>(width), right);
        data.insert(data.end(), field.begin(), field.end());
    }
    return answer(r, EW_OK, std::move(data));
}

ResponseSubPacket statinfo(const SimState& s, const RequestSubPacket& r) {
    Bytes data;
    for (std::uint16_t word :
         {s.mode, s.run, s.motion, s.mstb, s.emergency, static_cast<std::uint16_t>(s.alarms.empty() ? 0 : 1), s.edit}) {
        put16(data, word);
    }
    return answer(r, EW_OK, std::move(data));
}

ResponseSubPacket alarm_bits(const SimState& s, const RequestSubPacket& r) {
    std::uint32_t bits = 0;
    for (const auto& alarm : s.alarms) {
        if (alarm.type >= 0 && alarm.type < 32) bits |= std::uint32_t{1} << alarm.type;
    }
    Bytes data;
    put32(data, bits);
    return answer(r, EW_OK, std::move(data));
}

ResponseSubPacket sequence_number(const SimState& s, const RequestSubPacket& r) {
    std::int32_t number = 0;
    if (const ProgramLine* l = current_line(s); l && l->text.starts_with('N')) {
        std::int64_t value = 0;
        bool overflow = false;
        for (std::size_t i = 1; i < l->text.size() && l->text[i] >= '0' && l->text[i] <= '9'; ++i) {
            value = value * 10 + (l->text[i] - '0');
            if (value > std::numeric_limits<std::int32_t>::max()) {
                overflow = true;
                break;
            }
        }
        number = overflow ? 0 : static_cast<std::int32_t>(value);
    }
    Bytes data;
    put32(data, static_cast<std::uint32_t>(number));
    return answer(r, EW_OK, std::move(data));
}

ResponseSubPacket executing_block(const SimState& s, const RequestSubPacket& r) {
    if (r.args[0] < 1 || r.args[0] > 1024) return answer(r, EW_LENGTH);
    Bytes data;
    put32(data, static_cast<std::uint32_t>(s.line_index));
    if (const ProgramLine* l = current_line(s)) {
        const std::string text = take_chars(l->text, static_cast<std::size_t>(r.args[0]));
        data.insert(data.end(), text.begin(), text.end());
    }
    return answer(r, EW_OK, std::move(data));
}

ResponseSubPacket alarm_messages(const SimState& s, const RequestSubPacket& r) {
    const std::int32_t type = r.args[0];
    if (r.args[1] <= 0) return answer(r, EW_LENGTH);
    if (r.args[3] < 1 || r.args[3] > 256) return answer(r, EW_LENGTH);
    if (type != -1 && !(type >= 0 && type <= 13) && type != 15 && type != 19) return answer(r, EW_ATTRIB);
    const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(r.args[1]), 1000);
    std::vector<CncAlarm> alarms;
    for (const auto& a : s.alarms) {
        if (alarms.size() >= limit) break;
        if (type == -1 || a.type == type) {
            alarms.push_back(
                CncAlarm{a.number, AlarmType::from_wire(static_cast<std::uint32_t>(a.type)), a.axis, a.message});
        }
    }
    return answer(r, EW_OK, encode_alarm_messages(alarms, static_cast<std::uint16_t>(r.args[3]), r.args[2] > 0));
}

ResponseSubPacket position(const SimState& s, const RequestSubPacket& r) {
    const std::int32_t kind = r.args[0];
    if ((kind != 1 && kind != 4 && kind != 6 && kind != 7 && kind != 8) || r.args[1] != -1) return answer(r, EW_NUMBER);
    std::vector<std::optional<double>> values;
    for (const auto& a : s.axes) {
        switch (kind) {
            case 4: values.push_back(a.position); break;
            case 1: values.push_back(a.position + a.machine_offset); break;
            case 6: values.push_back(a.position - a.relative_origin); break;
            case 7: values.push_back(a.distance_to_go); break;
            default: values.push_back(a.spare); break;
        }
    }
    return answer(r, EW_OK, encode_scaled_values(values, 8, s.decimals));
}

ResponseSubPacket servo_load(const SimState& s, const RequestSubPacket& r) {
    if (r.args[0] != 1) return answer(r, EW_NUMBER);
    std::vector<std::optional<double>> values;
    for (const auto& a : s.axes) values.push_back(a.load);
    return answer(r, EW_OK, encode_scaled_values(values, 32, 0));
}

ResponseSubPacket axis_names(const SimState& s, const RequestSubPacket& r) {
    std::vector<std::pair<std::uint8_t, std::optional<std::uint8_t>>> names;
    for (const auto& a : s.axes) {
        names.emplace_back(static_cast<std::uint8_t>(a.name),
                           a.suffix ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*a.suffix)) : std::nullopt);
    }
    return answer(r, EW_OK, encode_axis_names(names));
}

ResponseSubPacket macro_write(SimState& s, const RequestSubPacket& r) {
    if (r.args[0] <= 0) return answer(r, EW_NUMBER);
    if (r.args[4] != 8 || r.payload.size() < 8) return answer(r, EW_LENGTH);
    const std::uint64_t bits = (std::uint64_t{be32(r.payload.data())} << 32) | be32(r.payload.data() + 4);
    const double value = std::bit_cast<double>(bits);
    if (!std::isfinite(value)) return answer(r, EW_DATA);
    const auto number = static_cast<std::uint32_t>(r.args[0]);
    if (s.macros.size() >= kMaxSimulatedMacros && !s.macros.contains(number)) return answer(r, EW_NUMBER);
    s.macros[number] = value;
    return answer(r, EW_OK);
}

ResponseSubPacket program_name(const SimState& s, const RequestSubPacket& r) {
    return answer(r, EW_OK, encode_nul_terminated(fmt::format("//CNC_MEM/USER/PATH1/O{:04}", s.current_program)));
}

ResponseSubPacket pmc_read(const SimState& s, const RequestSubPacket& r) {
    const std::int32_t area = r.args[2];
    const std::int32_t type = r.args[3];
    if (area < 0 || area >= 10) return answer(r, EW_NUMBER);
    if (type < 0 || type >= 3) return answer(r, EW_ATTRIB);
    const std::int32_t start = r.args[0];
    const std::int32_t end = r.args[1];
    if (start < 0 || end < start) return answer(r, EW_NUMBER);
    if (static_cast<std::uint32_t>(end) >= kPmcAreaSize[area]) return answer(r, EW_NUMBER);
    const std::size_t item = std::size_t{1} << type;
    const std::size_t count = (static_cast<std::size_t>(end) - static_cast<std::size_t>(start) + 1) / item;
    if (count == 0 || count * item > 1024) return answer(r, EW_LENGTH);
    Bytes data;
    const auto& bytes = s.pmc[area];
    for (std::size_t k = 0; k < count * item; ++k) {
        auto it = bytes.find(static_cast<std::uint32_t>(start) + static_cast<std::uint32_t>(k));
        data.push_back(it == bytes.end() ? 0 : it->second);
    }
    return answer(r, EW_OK, std::move(data));
}

}  // namespace

std::string program_text(const SimProgram& program) {
    std::string text = "%\n";
    for (const auto& l : program.lines) {
        text += l.text;
        text += '\n';
    }
    text += '%';
    return text;
}

std::string take_chars(const std::string& text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < n && at < text.size(); ++taken) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

SimState build_sim_state(SimProfile profile) {
    SimState s;
    const bool i31 = profile == SimProfile::Series31i;
    s.cnc_type = i31 ? "31" : "0";
    s.mt_type = "M";
    s.series = i31 ? "G421" : "D4F1";
    s.version = i31 ? "42.0" : "12.0";
    s.axes_text = "3";
    s.addinfo = i31 ? 0x0202 : 0x0602;
    s.max_axis = i31 ? 32 : 8;
    s.axes = {SimAxis{'X', std::nullopt, 0, -250}, SimAxis{'Y', std::nullopt, 0, -150},
              SimAxis{'Z', std::nullopt, 50, -300}};
    s.macros = {{500, 0.0}, {501, 1250.5}, {502, 100.0}};
    s.parameters = {{1020, {0, {88, 89, 90}}},
                    {1320, {3, {300000, 200000, 100000}}},
                    {1321, {3, {-300000, -200000, -100000}}},
                    {3401, {1, {1}}},
                    {3741, {3, {8000}}},
                    {6711, {3, {0}}},
                    {6712, {3, {0}}}};
    s.diagnosis = {{308, {2, {28, 28, 44}}}, {309, {2, {36, 36, 49}}}};
    store_pmc(s, 9, 2204, 600, 2);
    store_pmc(s, 9, 1870, 100, 4);
    store_pmc(s, 9, 1874, 500, 4);
    store_pmc(s, 3, 0, 1, 1);
    const auto none = std::nullopt;
    s.programs[3000] = SimProgram{
        "POCKET DEMO",
        {line("N10 G90 G54 G00 X0. Y0. S3000 M03", 3000, 0, 0, 50, 0, true),
         line("N20 G00 Z5.", none, none, none, 5, 0, true), line("N30 G01 Z-2. F200", none, none, none, -2, 200, false),
         line("N40 G01 X60. F600", none, 60, none, none, 600, false),
         line("N50 Y40.", none, none, 40, none, 600, false), line("N60 X0.", none, 0, none, none, 600, false),
         line("N70 Y0.", none, none, 0, none, 600, false), line("N80 G00 Z50. M05", 0, none, none, 50, 0, true),
         line("N90 M30", none, none, none, none, 0, true)}};
    s.programs[3001] = SimProgram{
        "FACE PASS",
        {line("N10 G90 G54 G00 X-10. Y0. S2500 M03", 2500, -10, 0, 50, 0, true),
         line("N20 G01 Z0. F300", none, none, none, 0, 300, false),
         line("N30 X70. F900", none, 70, none, none, 900, false), line("N40 G00 Z50. M05", 0, none, none, 50, 0, true),
         line("N50 M30", none, none, none, none, 0, true)}};
    return s;
}

void start_cycle(SimState& s) {
    s.loop = true;
    auto it = s.programs.find(s.current_program);
    const bool ready = s.emergency == 0 && s.alarms.empty() && (s.mode == 0 || s.mode == 1) && it != s.programs.end() &&
                       !it->second.lines.empty();
    if (!ready) return;
    if (s.run == 0) s.line_index = 0;
    s.run = 3;
}

void cycle_end(SimState& s) {
    auto macro = s.macros.find(s.part_count_macro);
    if (macro == s.macros.end()) {
        s.macros[s.part_count_macro] = 1;
    } else {
        macro->second += 1;
    }
    for (std::uint32_t number : {6711u, 6712u}) {
        auto p = s.parameters.find(number);
        if (p != s.parameters.end() && !p->second.values.empty()) {
            p->second.values.front() += 1;
        }
    }
    s.line_index = 0;
    s.motion = 0;
    s.actual_feed = 0;
    s.commanded_spindle = 0;
    for (auto& a : s.axes) {
        a.distance_to_go = 0;
        a.load = 0;
    }
    s.run = s.loop ? 3 : 0;
}

void sim_tick(SimState& s, double dt) {
    if (s.run != 3 || s.emergency != 0) {
        s.actual_feed = 0;
        for (auto& a : s.axes) a.load = 0;
    } else {
        double budget = dt;
        for (int step = 0; step < kMaxStepsPerTick && s.run == 3; ++step) {
            const ProgramLine* l = current_line(s);
            if (l == nullptr) {
                cycle_end(s);
                continue;
            }
            if (l->spindle_speed) s.commanded_spindle = *l->spindle_speed;
            std::vector<double> delta(s.axes.size(), 0.0);
            double sum = 0;
            for (std::size_t i = 0; i < s.axes.size(); ++i) {
                if (i < l->targets.size() && l->targets[i]) delta[i] = *l->targets[i] - s.axes[i].position;
                sum += delta[i] * delta[i];
            }
            const double distance = std::sqrt(sum);
            const double rate = l->rapid ? kRapidRate : std::max(l->feed, 1.0);
            if (distance > std::numeric_limits<double>::epsilon()) {
                s.motion = 1;
                s.actual_feed = l->rapid ? 0 : std::max(l->feed, 1.0);
                if (distance <= budget * rate / 60) {
                    for (std::size_t i = 0; i < s.axes.size(); ++i) {
                        s.axes[i].position += delta[i];
                        s.axes[i].distance_to_go = 0;
                    }
                    budget -= distance / (rate / 60);
                    advance_line(s);
                } else {
                    const double q = budget * rate / 60 / distance;
                    for (std::size_t i = 0; i < s.axes.size(); ++i) {
                        s.axes[i].position += q * delta[i];
                        s.axes[i].distance_to_go = (1 - q) * delta[i];
                        s.axes[i].load = std::fabs(delta[i]) / distance * 20 * std::min(rate / 1000, 3.0) + 2;
                    }
                    budget = 0;
                }
            } else {
                for (auto& a : s.axes) {
                    a.distance_to_go = 0;
                    a.load = 0;
                }
                s.motion = 0;
                s.actual_feed = 0;
                advance_line(s);
            }
            if (!(budget > 0)) break;
        }
    }
    const double gap = s.commanded_spindle - s.actual_spindle;
    const double most = 6000 * dt;
    s.actual_spindle = std::fabs(gap) < most ? s.commanded_spindle : s.actual_spindle + std::copysign(most, gap);
}

ResponseSubPacket handle_request(SimState& s, const RequestSubPacket& r) {
    if (r.cls == 2) {
        return r.function == fn::PMC_READ ? pmc_read(s, r) : answer(r, EW_FUNC);
    }
    if (r.cls != 1) return answer(r, EW_FUNC);
    switch (r.function) {
        case fn::PROGRAM_LIST: return program_list(s, r);
        case fn::PARAMETER_READ: return read_data_range(s, r, false);
        case fn::MACRO_READ: return macro_read(s, r);
        case fn::SYSINFO: return sysinfo(s, r);
        case fn::STATINFO: return statinfo(s, r);
        case fn::ALARM: return alarm_bits(s, r);
        case fn::PROGRAM_NUMBER: {
            const auto n = static_cast<std::int32_t>(s.current_program);
            return answer(r, EW_OK, encode_program_numbers(n, n));
        }
        case fn::SEQUENCE_NUMBER: return sequence_number(s, r);
        case fn::EXECUTING_BLOCK: return executing_block(s, r);
        case fn::ALARM_MESSAGE: return alarm_messages(s, r);
        case fn::ACTUAL_FEED: return answer(r, EW_OK, encode_scaled_values({opt(s.actual_feed)}, 1, 0));
        case fn::SPINDLE_SPEED: return answer(r, EW_OK, encode_scaled_values({opt(s.actual_spindle)}, 1, 0));
        case fn::POSITION: return position(s, r);
        case fn::DIAGNOSIS_READ: return read_data_range(s, r, true);
        case fn::SERVO_LOAD: return servo_load(s, r);
        case fn::AXIS_NAMES: return axis_names(s, r);
        case fn::MACRO_WRITE: return macro_write(s, r);
        case fn::PROGRAM_NAME: return program_name(s, r);
        default: return answer(r, EW_FUNC);
    }
}

}  // namespace kelm::focas
