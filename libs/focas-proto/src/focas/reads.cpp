// The typed reads of a client session, built on request and request_batch.
#include <charconv>

#include <fmt/format.h>

#include "focas/client.hpp"
#include "focas/text.hpp"

namespace kelm::focas {
namespace {

constexpr std::uint32_t kProgramListRequests = 1000;

template <typename T, typename Decode>
FocasResult<T> decoded(FocasResult<Bytes> data, Decode decode) {
    if (!data) {
        return std::unexpected(data.error());
    }
    return decode(ByteView(*data));
}

// One answer of a combined read as a part's Reading.
template <typename T, typename Decode>
Reading<T> reading(const ResponseSubPacket& answer, std::string_view name, Decode decode) {
    if (answer.result != 0) {
        return std::unexpected(ReadFailure::from_error(FocasError::cnc(name, answer.result)));
    }
    FocasResult<T> value = decode(ByteView(answer.data));
    if (!value) {
        return std::unexpected(ReadFailure::from_error(value.error()));
    }
    return std::move(*value);
}

// The SysInfo axes text as a count; unreadable texts count as none.
std::uint16_t axis_count(const std::string& axes) {
    std::string_view text = axes;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint16_t count = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return 0;
    }
    return count;
}

template <typename T>
void cut_to(Reading<std::vector<T>>& values, std::size_t n) {
    if (values && values->size() > n) {
        values->resize(n);
    }
}

}  // namespace

FocasResult<StatInfo> FocasClient::read_statinfo() {
    return decoded<StatInfo>(request(make_call(fn::STATINFO), "statinfo"), parse_statinfo);
}

FocasResult<std::vector<AxisName>> FocasClient::read_axis_names() {
    return decoded<std::vector<AxisName>>(request(make_call(fn::AXIS_NAMES), "axis names"), parse_axis_names);
}

FocasResult<std::vector<std::optional<double>>> FocasClient::read_axis_values(const RequestSubPacket& values_call,
                                                                              std::string_view name) {
    const RequestSubPacket calls[] = {make_call(fn::AXIS_NAMES), values_call};
    auto answers = request_batch(calls);
    if (!answers) {
        return std::unexpected(answers.error());
    }
    const auto& names_answer = (*answers)[0];
    const auto& values_answer = (*answers)[1];
    if (names_answer.result != 0) {
        return std::unexpected(FocasError::cnc("axis names", names_answer.result));
    }
    if (values_answer.result != 0) {
        return std::unexpected(FocasError::cnc(name, values_answer.result));
    }
    auto axes = parse_axis_names(names_answer.data);
    if (!axes) {
        return std::unexpected(axes.error());
    }
    auto values = parse_scaled_values(values_answer.data, name);
    if (values && values->size() > axes->size()) {
        values->resize(axes->size());
    }
    return values;
}

FocasResult<std::vector<std::optional<double>>> FocasClient::read_positions(PositionKind kind) {
    return read_axis_values(make_call(fn::POSITION, static_cast<std::int32_t>(kind), -1), "position");
}

FocasResult<std::vector<std::optional<double>>> FocasClient::read_servo_load() {
    return read_axis_values(make_call(fn::SERVO_LOAD, 1), "servo load");
}

FocasResult<std::optional<double>> FocasClient::read_actual_feed() {
    return decoded<std::optional<double>>(request(make_call(fn::ACTUAL_FEED), "actual feed"),
                                          [](ByteView d) { return parse_scaled_value(d, "actual feed"); });
}

FocasResult<std::optional<double>> FocasClient::read_spindle_speed() {
    return decoded<std::optional<double>>(request(make_call(fn::SPINDLE_SPEED), "spindle speed"),
                                          [](ByteView d) { return parse_scaled_value(d, "spindle speed"); });
}

FocasResult<ProgramNumbers> FocasClient::read_program_numbers() {
    return decoded<ProgramNumbers>(request(make_call(fn::PROGRAM_NUMBER), "program number"), parse_program_numbers);
}

FocasResult<std::int32_t> FocasClient::read_sequence_number() {
    return decoded<std::int32_t>(request(make_call(fn::SEQUENCE_NUMBER), "sequence number"), parse_sequence_number);
}

FocasResult<std::string> FocasClient::read_program_name() {
    return decoded<std::string>(request(make_call(fn::PROGRAM_NAME), "program name"),
                                [](ByteView d) -> FocasResult<std::string> { return parse_program_name(d); });
}

FocasResult<ExecutingBlock> FocasClient::read_executing_block(std::uint16_t characters) {
    return decoded<ExecutingBlock>(request(make_call(fn::EXECUTING_BLOCK, characters), "executing block"),
                                   parse_executing_block);
}

FocasResult<std::uint32_t> FocasClient::read_alarm_bits() {
    return decoded<std::uint32_t>(request(make_call(fn::ALARM), "alarm"), parse_alarm_bits);
}

FocasResult<std::vector<ProgramEntry>> FocasClient::read_program_list() {
    std::uint32_t first = 1;
    std::vector<ProgramEntry> entries;
    for (std::uint32_t sent = 0; sent < kProgramListRequests; ++sent) {
        auto page = decoded<std::vector<ProgramEntry>>(
            request(make_call(fn::PROGRAM_LIST, static_cast<std::int32_t>(first), 19, 2), "program list"),
            parse_program_entries);
        if (!page) {
            if (page.error().kind() == FocasError::Kind::Cnc && !entries.empty()) {
                break;
            }
            return std::unexpected(page.error());
        }
        if (page->empty()) {
            break;
        }
        const std::uint32_t last = page->back().number;
        entries.insert(entries.end(), page->begin(), page->end());
        const std::uint32_t next = last == UINT32_MAX ? UINT32_MAX : last + 1;
        if (next <= first) {
            break;
        }
        first = next;
    }
    return entries;
}

FocasResult<std::vector<CncAlarm>> FocasClient::read_alarm_messages(std::int32_t alarm_type, std::uint16_t max_messages,
                                                                    std::uint16_t text_length, bool with_texts) {
    if (max_messages == 0 || text_length == 0) {
        return std::unexpected(FocasError::invalid_argument("max_messages and text_length must be at least 1"));
    }
    return decoded<std::vector<CncAlarm>>(
        request(make_call(fn::ALARM_MESSAGE, alarm_type, max_messages, with_texts ? 1 : 0, text_length),
                "alarm message"),
        [&](ByteView d) { return parse_alarm_messages(d, text_length, with_texts); });
}

FocasResult<std::vector<MacroValue>> FocasClient::read_macro_range(std::uint32_t first, std::uint32_t last) {
    if (last < first || last - first >= 7500) {
        return std::unexpected(
            FocasError::invalid_argument(fmt::format("macro range {}..={} is empty or too long", first, last)));
    }
    return decoded<std::vector<MacroValue>>(
        request(make_call(fn::MACRO_READ, static_cast<std::int32_t>(first), static_cast<std::int32_t>(last)),
                "macro read"),
        [&](ByteView d) { return parse_macro_values(d, first); });
}

FocasResult<std::vector<ParameterValue>> FocasClient::read_param_data(std::uint32_t first, std::uint32_t last,
                                                                      std::int32_t axis, bool diagnosis) {
    if (last < first) {
        return std::unexpected(FocasError::invalid_argument(fmt::format("range {}..={} is empty", first, last)));
    }
    auto info = sysinfo_snapshot();
    if (!info) {
        auto fresh = read_sysinfo();
        if (!fresh) {
            return std::unexpected(fresh.error());
        }
        info = std::move(*fresh);
    }
    const auto call = make_call(diagnosis ? fn::DIAGNOSIS_READ : fn::PARAMETER_READ, static_cast<std::int32_t>(first),
                                static_cast<std::int32_t>(last), axis);
    return decoded<std::vector<ParameterValue>>(
        request(call, diagnosis ? "diagnosis read" : "parameter read"),
        [&](ByteView d) { return parse_param_data(d, diagnosis, info->max_axis, axis_count(info->axes)); });
}

FocasResult<std::vector<PmcValue>> FocasClient::read_pmc_range(std::uint8_t area, std::uint8_t size_code,
                                                               std::uint32_t first, std::uint32_t count) {
    const std::uint64_t bytes = std::uint64_t{count} << std::min<std::uint8_t>(size_code, 2);
    if (count == 0 || bytes > 1024) {
        return std::unexpected(FocasError::invalid_argument("PMC reads take 1 to 1024 bytes"));
    }
    const auto last = static_cast<std::int32_t>(first + static_cast<std::uint32_t>(bytes) - 1);
    return decoded<std::vector<PmcValue>>(
        request(make_call(fn::PMC_READ, static_cast<std::int32_t>(first), last, area, size_code, 2), "pmc read"),
        [&](ByteView d) { return parse_pmc_values(d, first, size_code); });
}

FocasResult<MachineSnapshot> FocasClient::read_status() {
    const RequestSubPacket calls[] = {
        make_call(fn::STATINFO),        make_call(fn::ALARM),           make_call(fn::PROGRAM_NUMBER),
        make_call(fn::SEQUENCE_NUMBER), make_call(fn::ACTUAL_FEED),     make_call(fn::SPINDLE_SPEED),
        make_call(fn::AXIS_NAMES),      make_call(fn::POSITION, 4, -1), make_call(fn::POSITION, 1, -1),
        make_call(fn::POSITION, 6, -1), make_call(fn::POSITION, 7, -1)};
    auto answers = request_batch(calls);
    if (!answers) {
        return std::unexpected(answers.error());
    }
    const auto& a = *answers;
    auto positions = [](ByteView d) { return parse_scaled_values(d, "position"); };
    MachineSnapshot s{
        reading<StatInfo>(a[0], "statinfo", parse_statinfo),
        SnapshotPositions{
            reading<std::vector<AxisName>>(a[6], "axis names", parse_axis_names),
            reading<std::vector<std::optional<double>>>(a[7], "position", positions),
            reading<std::vector<std::optional<double>>>(a[8], "position", positions),
            reading<std::vector<std::optional<double>>>(a[9], "position", positions),
            reading<std::vector<std::optional<double>>>(a[10], "position", positions),
        },
        reading<std::optional<double>>(a[4], "actual feed",
                                       [](ByteView d) { return parse_scaled_value(d, "actual feed"); }),
        reading<std::optional<double>>(a[5], "spindle speed",
                                       [](ByteView d) { return parse_scaled_value(d, "spindle speed"); }),
        reading<ProgramNumbers>(a[2], "program number", parse_program_numbers),
        reading<std::int32_t>(a[3], "sequence number", parse_sequence_number),
        reading<std::uint32_t>(a[1], "alarm", parse_alarm_bits),
    };
    if (s.positions.axes) {
        const std::size_t n = s.positions.axes->size();
        cut_to(s.positions.absolute, n);
        cut_to(s.positions.machine, n);
        cut_to(s.positions.relative, n);
        cut_to(s.positions.distance_to_go, n);
    }
    return s;
}

FocasResult<ExtendedSnapshot> FocasClient::read_macros(const ExtendedRequest& req) {
    for (std::uint32_t n : req.macros) {
        if (n == 0) {
            return std::unexpected(FocasError::invalid_argument(fmt::format("macro number {}", n)));
        }
    }
    std::vector<RequestSubPacket> calls;
    if (req.servo_load) calls.push_back(make_call(fn::SERVO_LOAD, 1));
    if (req.program_name) calls.push_back(make_call(fn::PROGRAM_NAME));
    for (std::uint32_t n : req.macros) {
        calls.push_back(make_call(fn::MACRO_READ, static_cast<std::int32_t>(n), static_cast<std::int32_t>(n)));
    }
    ExtendedSnapshot out;
    if (calls.empty()) {
        return out;
    }
    auto answers = request_batch(calls);
    if (!answers) {
        return std::unexpected(answers.error());
    }
    std::size_t i = 0;
    if (req.servo_load) {
        out.servo_load = reading<std::vector<std::optional<double>>>(
            (*answers)[i++], "servo load", [](ByteView d) { return parse_scaled_values(d, "servo load"); });
    }
    if (req.program_name) {
        out.program_name =
            reading<std::string>((*answers)[i++], "program name",
                                 [](ByteView d) -> FocasResult<std::string> { return parse_program_name(d); });
    }
    for (std::uint32_t n : req.macros) {
        out.macros.push_back(
            reading<MacroValue>((*answers)[i++], "macro read", [n](ByteView d) -> FocasResult<MacroValue> {
                auto values = parse_macro_values(d, n);
                if (!values) return std::unexpected(values.error());
                return values->back();
            }));
    }
    return out;
}

}  // namespace kelm::focas
