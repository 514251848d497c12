#include "sources/focas/probe/probe_runner.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sources/focas/focas_reading.hpp"

namespace kelm::focas {
namespace {

using json = nlohmann::json;

struct PositionKindRow {
    std::string_view name;
    PositionKind kind;
};
constexpr std::array<PositionKindRow, 4> kPositionKinds = {{{"absolute", PositionKind::Absolute},
                                                            {"machine", PositionKind::Machine},
                                                            {"relative", PositionKind::Relative},
                                                            {"distance to go", PositionKind::DistanceToGo}}};

constexpr std::array<std::string_view, 16> kAlarmAbbreviations = {"SW", "PW", "IO", "PS", "OT", "OH", "SV", "SR",
                                                                  "MC", "SP", "DS", "IE", "BG", "SN", "EX", "PC"};

template <std::size_t N>
std::string_view display(const StateWord& word, const std::array<std::string_view, N>& names) {
    if (!word.known || word.raw >= N) return "?";
    return names[word.raw];
}

std::string alarm_abbreviation(const AlarmType& type) {
    return type.index ? std::string(kAlarmAbbreviations[*type.index]) : std::string("?");
}

std::string bit_names(std::uint32_t bits) {
    std::string out;
    for (std::uint32_t bit = 0; bit < 32; ++bit) {
        if ((bits & (std::uint32_t{1} << bit)) == 0) continue;
        const AlarmType type = AlarmType::from_wire(bit);
        if (!type.index) continue;
        if (!out.empty()) out += ' ';
        out += kAlarmAbbreviations[*type.index];
    }
    return out;
}

class Runner {
public:
    Runner(FocasClient& client, const ProbeOptions& options) : client_(client), options_(options) {
        report_.host = client.host();
        report_.port = client.port();
        report_.options = options;
    }

    // Runs one item; its value when the read worked.
    template <typename T, typename Read, typename ToJson>
    std::optional<T> item(const std::string& name, std::string_view function, Read read, ToJson to_json) {
        if (report_.aborted) return std::nullopt;
        client_.set_capture_label(name);
        FocasResult<T> result = read();
        ProbeCall call{name, std::string(function), result.has_value(), std::nullopt, std::nullopt, std::nullopt};
        if (result) {
            call.value = to_json(*result);
            report_.calls.push_back(std::move(call));
            return std::move(*result);
        }
        const std::string error = result.error().display();
        if (result.error().kind() == FocasError::Kind::Cnc) call.ew_code = result.error().code();
        call.error = error;
        if (!client_.is_connected()) {
            report_.aborted = fmt::format("connection lost during '{}': {}", name, error);
        }
        report_.calls.push_back(std::move(call));
        return std::nullopt;
    }

    ProbeReport run() {
        if (auto info = item<SysInfo>(
                "sysinfo", "01 18", [&] { return client_.read_sysinfo(); }, sysinfo_to_json)) {
            std::string_view axes = info->axes;
            while (!axes.empty() && std::isspace(static_cast<unsigned char>(axes.front()))) axes.remove_prefix(1);
            while (!axes.empty() && std::isspace(static_cast<unsigned char>(axes.back()))) axes.remove_suffix(1);
            report_.add_screen_owned("controller",
                                     fmt::format("series {} {} {}, version {}, {} of max {} axes", info->cnc_type,
                                                 info->mt_type, info->series, info->version, axes, info->max_axis));
        }
        if (auto s = item<StatInfo>(
                "statinfo", "01 19", [&] { return client_.read_statinfo(); }, statinfo_to_json)) {
            static constexpr std::array<std::string_view, 12> aut = {"MDI",   "MEM",   "****", "EDIT", "HND", "JOG",
                                                                     "T-JOG", "T-HND", "INC",  "REF",  "RMT", "TEST"};
            static constexpr std::array<std::string_view, 5> run = {"****", "STOP", "HOLD", "STRT", "MSTR"};
            static constexpr std::array<std::string_view, 3> motion = {"***", "MTN", "DWL"};
            static constexpr std::array<std::string_view, 2> mstb = {"***", "FIN"};
            static constexpr std::array<std::string_view, 4> emergency = {"***", "EMG", "RST", "WAIT"};
            static constexpr std::array<std::string_view, 9> alarm = {"***", "ALM", "BAT", "FAN", "PSW",
                                                                      "FSB", "INS", "ENC", "PMC"};
            static constexpr std::array<std::string_view, 6> edit = {"****", "EDIT", "SRCH", "OUT", "IN", "CMP"};
            report_.add_screen("mode", display(s->aut, aut));
            report_.add_screen("run state", display(s->run, run));
            report_.add_screen("motion", display(s->motion, motion));
            report_.add_screen("M/S/T/B", display(s->mstb, mstb));
            report_.add_screen("emergency", display(s->emergency, emergency));
            report_.add_screen("alarm status", display(s->alarm, alarm));
            report_.add_screen("edit", display(s->edit, edit));
        }
        std::vector<std::string> labels;
        if (auto names = item<std::vector<AxisName>>(
                "axis names", "01 89", [&] { return client_.read_axis_names(); }, axis_names_to_json)) {
            for (const auto& n : *names) labels.push_back(axis_label(n));
        }
        std::vector<std::pair<std::string_view, std::vector<std::optional<double>>>> positions;
        for (const auto& row : kPositionKinds) {
            if (auto values = item<std::vector<std::optional<double>>>(
                    fmt::format("position {}", row.name), "01 26", [&] { return client_.read_positions(row.kind); },
                    optional_floats_to_json)) {
                positions.emplace_back(row.name, std::move(*values));
            }
        }
        for (std::size_t i = 0; i < labels.size(); ++i) {
            std::vector<std::string> pieces;
            for (const auto& [name, values] : positions) {
                if (i < values.size()) pieces.push_back(fmt::format("{} {}", name, screen_number(values[i])));
            }
            report_.add_screen_owned(fmt::format("axis {}", labels[i]), join_texts(pieces));
        }
        if (auto feed = item<std::optional<double>>(
                "actual feed", "01 24", [&] { return client_.read_actual_feed(); }, optional_float_to_json)) {
            report_.add_screen_owned("actual feed", screen_number(*feed));
        }
        if (auto speed = item<std::optional<double>>(
                "spindle speed", "01 25", [&] { return client_.read_spindle_speed(); }, optional_float_to_json)) {
            report_.add_screen_owned("spindle speed", screen_number(*speed));
        }
        if (auto loads = item<std::vector<std::optional<double>>>(
                "servo load", "01 56", [&] { return client_.read_servo_load(); }, optional_floats_to_json)) {
            std::vector<std::string> pieces;
            for (std::size_t i = 0; i < std::min(loads->size(), labels.size()); ++i) {
                pieces.push_back(fmt::format("{} {}", labels[i], screen_number((*loads)[i])));
            }
            report_.add_screen_owned("servo load", join_texts(pieces));
        }
        if (auto programs = item<ProgramNumbers>(
                "program numbers", "01 1c", [&] { return client_.read_program_numbers(); }, program_numbers_to_json)) {
            report_.add_screen_owned("program running", fmt::format("O{:04}", programs->running));
            report_.add_screen_owned("program main", fmt::format("O{:04}", programs->main));
        }
        if (auto sequence = item<std::int32_t>(
                "sequence number", "01 1d", [&] { return client_.read_sequence_number(); },
                [](std::int32_t v) { return json(v); })) {
            report_.add_screen_owned("sequence number", fmt::format("N{}", *sequence));
        }
        if (auto name = item<std::string>(
                "program name", "01 b9", [&] { return client_.read_program_name(); },
                [](const std::string& t) { return json(t); })) {
            report_.add_screen("program name", *name);
        }
        if (auto block = item<ExecutingBlock>(
                "executing block", "01 20", [&] { return client_.read_executing_block(options_.exec_block_chars); },
                executing_block_to_json)) {
            report_.add_screen("executing block", block->text);
        }
        if (options_.list_programs) {
            if (auto entries = item<std::vector<ProgramEntry>>(
                    "program list", "01 06", [&] { return client_.read_program_list(); }, program_entries_to_json)) {
                std::vector<std::string> numbers;
                for (const auto& e : *entries) numbers.push_back(fmt::format("O{:04}", e.number));
                report_.add_screen_owned("programs", fmt::format("{} ({})", entries->size(), fmt::join(numbers, " ")));
            }
        }
        if (auto bits = item<std::uint32_t>(
                "alarm bits", "01 1a", [&] { return client_.read_alarm_bits(); },
                [](std::uint32_t v) { return json(v); })) {
            report_.add_screen_owned("alarm bits", fmt::format("{:#010x} ({})", *bits, bit_names(*bits)));
        }
        if (auto alarms = item<std::vector<CncAlarm>>(
                "alarm messages", "01 23", [&] { return client_.read_alarm_messages(-1, 10, 32, true); },
                alarms_to_json)) {
            if (alarms->empty()) report_.add_screen("alarms", "none");
            for (const auto& a : *alarms) {
                report_.add_screen_owned(
                    fmt::format("alarm {} {}", alarm_abbreviation(a.type), a.number),
                    fmt::format("axis {}: {}", a.axis, a.text ? *a.text : std::string("(no text)")));
            }
        }
        for (std::uint32_t number : options_.macros) {
            if (auto values = item<std::vector<MacroValue>>(
                    fmt::format("macro #{}", number), "01 15", [&] { return client_.read_macro_range(number, number); },
                    macro_values_to_json)) {
                for (const auto& v : *values)
                    report_.add_screen_owned(fmt::format("macro #{}", v.number), screen_number(v.value));
            }
        }
        for (const auto& [refs, diagnosis] : {std::pair{&options_.params, false}, {&options_.diags, true}}) {
            for (const auto& ref : *refs) {
                const std::string name =
                    fmt::format("{} {} axis {}", diagnosis ? "diag" : "param", ref.number, ref.axis);
                const bool diag = diagnosis;
                if (auto values = item<std::vector<ParameterValue>>(
                        name, diag ? "01 30" : "01 0e",
                        [&] { return client_.read_param_data(ref.number, ref.number, ref.axis, diag); },
                        parameter_values_to_json)) {
                    for (const auto& v : *values) {
                        report_.add_screen_owned(fmt::format("{} {}", diag ? "diagnosis" : "parameter", v.number),
                                                 join_decimal_values(v.values));
                    }
                }
            }
        }
        for (const auto& range : options_.pmc) {
            const char letter = static_cast<char>(std::toupper(pmc_area_letter(range.area)));
            const std::string name =
                fmt::format("pmc {}{} {} x{}", letter, range.address, pmc_data_type_name(range.data_type), range.count);
            if (auto values = item<std::vector<PmcValue>>(
                    name, "02 8001",
                    [&] {
                        return client_.read_pmc_range(static_cast<std::uint8_t>(range.area),
                                                      static_cast<std::uint8_t>(range.data_type), range.address,
                                                      range.count);
                    },
                    pmc_values_to_json)) {
                std::vector<std::string> pieces;
                for (const auto& v : *values) pieces.push_back(fmt::format("{}{}={:#x}", letter, v.address, v.value));
                report_.add_screen_owned(fmt::format("pmc {}{}", letter, range.address),
                                         fmt::format("{}", fmt::join(pieces, " ")));
            }
        }
        if (auto snapshot = item<MachineSnapshot>(
                "snapshot", "-", [&] { return client_.read_status(); }, snapshot_to_json)) {
            std::vector<std::string> warnings;
            auto warn = [&](std::string_view part, const auto& reading) {
                if (!reading) warnings.push_back(fmt::format("{} ({})", part, reading.error().message));
            };
            warn("statinfo", snapshot->status);
            warn("alarm", snapshot->alarm_bits);
            warn("program number", snapshot->programs);
            warn("sequence number", snapshot->sequence_number);
            warn("feed", snapshot->feed_rate);
            warn("spindle", snapshot->spindle_speed);
            warn("axis names", snapshot->positions.axes);
            warn("absolute", snapshot->positions.absolute);
            warn("machine", snapshot->positions.machine);
            warn("relative", snapshot->positions.relative);
            warn("distance to go", snapshot->positions.distance_to_go);
            mark_last_call_refused(report_.calls, std::move(warnings));
        }
        if (auto extended = item<ExtendedSnapshot>(
                "extended snapshot", "-",
                [&] {
                    return client_.read_macros(ExtendedRequest{options_.macros, true, true});
                },
                extended_snapshot_to_json)) {
            std::vector<std::string> warnings;
            if (extended->servo_load && !*extended->servo_load) {
                warnings.push_back(fmt::format("servo load ({})", extended->servo_load->error().message));
            }
            if (extended->program_name && !*extended->program_name) {
                warnings.push_back(fmt::format("program name ({})", extended->program_name->error().message));
            }
            for (std::size_t i = 0; i < std::min(extended->macros.size(), options_.macros.size()); ++i) {
                if (!extended->macros[i]) {
                    warnings.push_back(
                        fmt::format("macro #{} ({})", options_.macros[i], extended->macros[i].error().message));
                }
            }
            mark_last_call_refused(report_.calls, std::move(warnings));
        }
        return std::move(report_);
    }

private:
    FocasClient& client_;
    const ProbeOptions& options_;
    ProbeReport report_;
};

}  // namespace

ProbeOptions default_probe_options() {
    ProbeOptions o;
    o.macros = {100, 500, 501};
    o.params = {{1020, -1}, {3401, 0}, {3741, 0}, {6711, 0}, {6712, 0}};
    o.diags = {{308, -1}, {309, -1}};
    o.pmc = {{PmcArea::X, PmcDataType::Byte, 0, 4},
             {PmcArea::Y, PmcDataType::Byte, 0, 4},
             {PmcArea::R, PmcDataType::Byte, 0, 4},
             {PmcArea::D, PmcDataType::Word, 2204, 1}};
    o.exec_block_chars = 64;
    o.list_programs = false;
    return o;
}

ProbeReport run_focas_probe(FocasClient& client, const ProbeOptions& options) {
    return Runner(client, options).run();
}

std::string join_texts(const std::vector<std::string>& texts) {
    return fmt::format("{}", fmt::join(texts, ", "));
}

void mark_last_call_refused(std::vector<ProbeCall>& calls, std::vector<std::string> warnings) {
    if (warnings.empty() || calls.empty()) return;
    calls.back().ok = false;
    calls.back().error = "refused: " + join_texts(warnings);
}

std::string screen_number(const std::optional<double>& value) {
    if (!value) return "invalid";
    const double v = *value;
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == std::round(v * 1000) / 1000) return fmt::format("{:.3f}", v);
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, end);
}

// Name and suffix are Latin-1 bytes from the control; screen lines are UTF-8.
std::string axis_label(const AxisName& axis) {
    const auto name = static_cast<std::uint8_t>(axis.name);
    std::string out = kelm::sources::focas::latin1_to_utf8(&name, 1);
    if (axis.suffix) {
        const auto suffix = static_cast<std::uint8_t>(*axis.suffix);
        out += kelm::sources::focas::latin1_to_utf8(&suffix, 1);
    }
    return out;
}

std::string join_decimal_values(const std::vector<std::int32_t>& values) {
    return fmt::format("{}", fmt::join(values, ", "));
}

}  // namespace kelm::focas
