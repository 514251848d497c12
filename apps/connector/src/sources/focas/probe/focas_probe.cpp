#include "sources/focas/probe/focas_probe.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/instant.hpp"
#include "core/program_version.hpp"
#include "focas/client.hpp"
#include "sources/focas/focas_adapter.hpp"
#include "sources/focas/focas_library.hpp"
#include "sources/focas/probe/probe_runner.hpp"

namespace kelm::sources::focas {
namespace {

namespace fs = std::filesystem;
namespace proto = kelm::focas;
using proto::OrderedJson;

constexpr std::string_view kUsage =
    R"USAGE(kelm-loom focas-probe — read a Fanuc CNC natively, save the evidence, compare with the FOCAS2 library

USAGE:
    kelm-loom focas-probe --host <H> [--port 8193] [--library PATH] [--out DIR]

OPTIONS:
        --host <H>          CNC address (required)
        --port <N>          FOCAS port (default 8193)
        --library <PATH>    FOCAS2 library (fwlib30i64.dll / fwlib32.dll on Windows, libfwlib32.so on
                            glibc Linux) to read the same values through and diff. Without it the
                            default library beside the binary is used if present; otherwise the
                            comparison is skipped.
        --out <DIR>         Where to write the report and capture
                            (default ./focas-probe-<host>-<UTC date and time>)
        --timeout-ms <N>    Connect and per-request timeout (default 5000)
        --macros <N,N,..>   Macro variables to read (default 100,500,501)
        --param <N[:AXIS]>  Parameter to read, AXIS -1 all axes, 0 none (default). Repeatable;
                            the first use replaces the default list (1020:-1, 3401, 3741, 6711, 6712)
        --diag <N[:AXIS]>   Diagnosis number to read, same form. Repeatable (default 308:-1, 309:-1)
        --pmc <A:ADDR[:TYPE[:COUNT]]>
                            PMC range, e.g. R:100:byte:8 or D:2204:word. A is one of G F Y X A R T K
                            C D, TYPE byte|word|dword. Repeatable; the first use replaces the default
                            list (X0, Y0, R0 bytes and D2204 word)
        --programs          Also read the program directory
        --tolerance <MM>    Position difference still counted equal in the library diff (default 0.001)
    -h, --help              Print this help

Files written to DIR: probe-report.json (decoded values of every call), probe-capture.json (request
and response frames of every call, hex), probe-report.txt, and library-comparison.json when the
library ran. Exit code: 0 no mismatch, 1 native and library values differ, 2 could not run.
Read-only: nothing is written to the controller. See docs/focas-field-test.md.
)USAGE";

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

// Decimal digits with an optional leading "+", nothing else.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    T v{};
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::int32_t> parse_signed(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    std::int32_t v{};
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (const unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

// A control's texts reach the operator's terminal and the report file: its
// control characters (a line feed, an escape sequence that clears the screen
// or sets the window title) are written as \xNN, so a value cannot forge or
// hide lines of the listing.
std::string shown(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(s[i + 1]) <= 0x9F;
        if (c1) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[++i]));
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02X}", c);
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string pad(std::string_view s, std::size_t width) {
    std::string out(s);
    for (auto n = char_count(s); n < width; ++n) out.push_back(' ');
    return out;
}

std::string mode_name(std::int16_t mode) {
    static constexpr std::array<std::string_view, 12> names = {"MDI",   "MEM",   "****", "EDIT", "HND", "JOG",
                                                               "T-JOG", "T-HND", "INC",  "REF",  "RMT", "TEST"};
    return mode >= 0 && static_cast<std::size_t>(mode) < names.size() ? std::string(names[mode]) : "?";
}

std::string speed_text(double v) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e18) return fmt::format("{:.0f}", v);
    auto s = fmt::format("{}", v);
    if (s.find('e') == std::string::npos) return s;
    // Plain digits: the fewest fixed decimals that read back to the value.
    for (int digits = 1; digits < 340; ++digits) {
        auto fixed = fmt::format("{:.{}f}", v, digits);
        if (std::stod(fixed) == v) return fixed;
    }
    return s;
}

std::string file_error(const fs::path& path, const std::string& why) {
    return fmt::format("{}: {}", path.string(), why);
}

}  // namespace

std::string_view focas_probe_usage() {
    return kUsage;
}

std::string default_library_name() {
    return std::string(kDefaultLibraryName);
}

std::expected<NumberAxis, std::string> parse_number_axis(std::string_view text, std::string_view label) {
    const auto colon = text.find(':');
    const auto number_text = trim(text.substr(0, colon));
    const auto axis_text = colon == std::string_view::npos ? std::string_view("0") : trim(text.substr(colon + 1));
    const auto number = parse_unsigned<std::uint32_t>(number_text);
    if (!number) return std::unexpected(fmt::format("{} number '{}' is not a number", label, number_text));
    const auto axis = parse_signed(axis_text);
    if (!axis) return std::unexpected(fmt::format("{} axis '{}' is not a number (-1 = all axes)", label, axis_text));
    return NumberAxis{*number, *axis};
}

std::expected<std::vector<std::uint32_t>, std::string> parse_macro_list(std::string_view text) {
    std::vector<std::uint32_t> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const auto item = trim(text.substr(start, end - start));
        if (!item.empty()) {
            const auto n = parse_unsigned<std::uint32_t>(item);
            if (!n || *n == 0) return std::unexpected(fmt::format("macro number '{}' is not 1 or more", item));
            out.push_back(*n);
        }
        start = end + 1;
    }
    return out;
}

std::expected<proto::PmcRange, std::string> parse_pmc_range(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(':', start);
        parts.push_back(trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (parts.size() > 4) return std::unexpected(fmt::format("--pmc '{}' has too many parts", text));
    static constexpr std::string_view letters = "GFYXARTKCD";
    const auto area = parts[0];
    const auto pos = area.size() == 1
                         ? letters.find(static_cast<char>(std::toupper(static_cast<unsigned char>(area[0]))))
                         : std::string_view::npos;
    if (pos == std::string_view::npos)
        return std::unexpected(fmt::format("PMC area '{}' is not one of G F Y X A R T K C D", area));
    if (parts.size() < 2) return std::unexpected(fmt::format("--pmc '{}' needs an address: AREA:ADDR", text));
    const auto address = parse_unsigned<std::uint32_t>(parts[1]);
    if (!address) return std::unexpected(fmt::format("PMC address in '{}' is not a number", text));
    proto::PmcRange r{static_cast<proto::PmcArea>(pos), proto::PmcDataType::Byte, *address, 1};
    if (parts.size() >= 3) {
        if (parts[2] == "byte")
            r.data_type = proto::PmcDataType::Byte;
        else if (parts[2] == "word")
            r.data_type = proto::PmcDataType::Word;
        else if (parts[2] == "dword")
            r.data_type = proto::PmcDataType::DWord;
        else
            return std::unexpected(fmt::format("PMC type '{}' is not byte, word or dword", parts[2]));
    }
    if (parts.size() == 4) {
        const auto count = parse_unsigned<std::uint32_t>(parts[3]);
        if (!count) return std::unexpected(fmt::format("PMC count '{}' is not a number", parts[3]));
        r.count = *count;
    }
    return r;
}

std::expected<std::optional<ProbeCommandOptions>, std::string> parse_probe_options(std::span<const std::string> args) {
    ProbeCommandOptions o;
    bool host_given = false, params_given = false, diags_given = false, pmc_given = false;
    static constexpr std::array<std::string_view, 10> valued = {"--out",        "--host",     "--port",  "--library",
                                                                "--timeout-ms", "--macros",   "--param", "--diag",
                                                                "--pmc",        "--tolerance"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "-h" || a == "--help") return std::optional<ProbeCommandOptions>{};
        if (a == "--programs") {
            o.list_programs = true;
            continue;
        }
        if (std::ranges::find(valued, a) == valued.end()) return std::unexpected(fmt::format("unknown option '{}'", a));
        if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", a));
        const std::string& v = args[++i];
        if (a == "--host") {
            o.host = v;
            host_given = true;
        } else if (a == "--port") {
            const auto p = parse_unsigned<std::uint16_t>(v);
            if (!p) return std::unexpected(fmt::format("--port must be a number 0-65535, got '{}'", v));
            o.port = *p;
        } else if (a == "--timeout-ms") {
            const auto t = parse_unsigned<std::uint32_t>(v);
            if (!t) return std::unexpected(fmt::format("--timeout-ms must be a number, got '{}'", v));
            o.timeout_ms = *t;
        } else if (a == "--tolerance") {
            double t = 0;
            const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
            if (v.empty() || ec != std::errc{} || p != v.data() + v.size() || !std::isfinite(t) || t < 0)
                return std::unexpected(fmt::format("--tolerance must be 0 or more, got '{}'", v));
            o.tolerance_mm = t;
        } else if (a == "--library") {
            o.library = v;
        } else if (a == "--out") {
            o.out = v;
        } else if (a == "--macros") {
            auto m = parse_macro_list(v);
            if (!m) return std::unexpected(m.error());
            o.macros = std::move(*m);
        } else if (a == "--param" || a == "--diag") {
            const bool param = a == "--param";
            auto n = parse_number_axis(v, param ? "parameter" : "diagnosis");
            if (!n) return std::unexpected(n.error());
            auto& list = param ? o.params : o.diags;
            auto& given = param ? params_given : diags_given;
            if (!given) list.clear();
            given = true;
            list.push_back(*n);
        } else {
            auto r = parse_pmc_range(v);
            if (!r) return std::unexpected(r.error());
            if (!pmc_given) o.pmc.clear();
            pmc_given = true;
            o.pmc.push_back(*r);
        }
    }
    if (!host_given) return std::unexpected(std::string("--host is required"));
    return std::optional<ProbeCommandOptions>(std::move(o));
}

std::vector<ComparisonRow> compare_readings(const FocasReading& n, const FocasReading& l, double tolerance_mm) {
    std::vector<ComparisonRow> rows;
    auto status = [&](std::string item, std::int16_t a, std::int16_t b, bool with_mode) {
        auto text = [&](std::int16_t v) {
            return with_mode ? fmt::format("{} ({})", v, mode_name(v)) : std::to_string(v);
        };
        rows.push_back({std::move(item), text(a), text(b), a == b});
    };
    status("mode (aut)", n.mode, l.mode, true);
    status("run", n.run, l.run, false);
    status("motion", n.motion, l.motion, false);
    status("emergency", n.emergency, l.emergency, false);
    status("alarm status", n.alarm, l.alarm, false);
    status("edit", n.edit, l.edit, false);
    rows.push_back(
        {"axis count", std::to_string(n.axes.size()), std::to_string(l.axes.size()), n.axes.size() == l.axes.size()});
    for (std::size_t i = 0; i < std::max(n.axes.size(), l.axes.size()); ++i) {
        const auto* a = i < n.axes.size() ? &n.axes[i] : nullptr;
        const auto* b = i < l.axes.size() ? &l.axes[i] : nullptr;
        rows.push_back(
            {fmt::format("axis {} name", i + 1), a ? a->name : "-", b ? b->name : "-", a && b && a->name == b->name});
        const auto label = fmt::format("axis {}", a ? a->name : b->name);
        auto pos = [](const core::TelemetryAxesItem* x) { return x ? fmt::format("{:.4f}", x->position) : "-"; };
        const bool same = a && b && std::fabs(a->position - b->position) <= tolerance_mm;
        rows.push_back({label + " absolute (mm)", pos(a), pos(b), same});
    }
    auto speed = [](const std::optional<double>& v) { return v ? speed_text(*v) : "-"; };
    rows.push_back({"spindle speed", speed(n.spindle_speed), speed(l.spindle_speed),
                    (!n.spindle_speed && !l.spindle_speed) ||
                        (n.spindle_speed && l.spindle_speed && std::fabs(*n.spindle_speed - *l.spindle_speed) < 0.5)});
    auto bits = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; };
    rows.push_back({"alarm bits", bits(n.alarm_bits), bits(l.alarm_bits), n.alarm_bits == l.alarm_bits});
    const auto* na = n.alarms.empty() ? nullptr : &n.alarms.front();
    const auto* la = l.alarms.empty() ? nullptr : &l.alarms.front();
    auto number = [](const FocasAlarm* x) { return x ? std::to_string(x->number) : "-"; };
    rows.push_back(
        {"first alarm number", number(na), number(la), (!na && !la) || (na && la && na->number == la->number)});
    auto message = [](const FocasAlarm* x) { return x ? std::string(trim(x->message)) : "-"; };
    rows.push_back({"first alarm message", message(na), message(la),
                    (!na && !la) || (na && la && trim(na->message) == trim(la->message))});
    return rows;
}

std::string render_comparison(const std::vector<ComparisonRow>& rows, const FocasReading& native,
                              const FocasReading& library, const std::string& library_path) {
    std::size_t w1 = 4, w2 = 6, w3 = 7;
    struct Shown {
        std::string item, native, library;
    };
    std::vector<Shown> values;
    for (const auto& r : rows) {
        values.push_back({shown(r.item), shown(r.native), shown(r.library)});
        w1 = std::max(w1, values.back().item.size());
        w2 = std::max(w2, values.back().native.size());
        w3 = std::max(w3, values.back().library.size());
    }
    std::string out = fmt::format("\nNative client vs FOCAS2 library ({})\n", library_path);
    out += "  " + pad("item", w1) + "  " + pad("native", w2) + "  " + pad("library", w3) + "  \n";
    std::size_t differing = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        out += "  " + pad(values[i].item, w1) + "  " + pad(values[i].native, w2) + "  " + pad(values[i].library, w3) +
               "  " + (r.same ? "ok" : "DIFFERENT") + "\n";
        if (!r.same) ++differing;
    }
    out += "\n";
    for (const auto& w : native.read_warnings) out += fmt::format("  {} read warning: {}\n", "native", shown(w));
    for (const auto& w : library.read_warnings) out += fmt::format("  {} read warning: {}\n", "library", shown(w));
    if (differing == 0)
        out += "\nNative and library values agree.\n";
    else
        out += fmt::format(
            "\n{} value(s) differ. Positions of a moving machine and spindle speed differ between two reads; compare "
            "idle, hold or alarm states.\n",
            differing);
    return out;
}

std::string comparison_json(const std::vector<ComparisonRow>& rows, const FocasReading& native,
                            const FocasReading& library, const std::string& library_path, double tolerance_mm) {
    OrderedJson doc = OrderedJson::object();
    doc["library"] = library_path;
    doc["library_warnings"] = library.read_warnings;
    doc["native_warnings"] = native.read_warnings;
    OrderedJson list = OrderedJson::array();
    for (const auto& r : rows)
        list.push_back(OrderedJson{{"item", r.item}, {"library", r.library}, {"native", r.native}, {"same", r.same}});
    doc["rows"] = std::move(list);
    doc["tolerance_mm"] = tolerance_mm;
    return proto::write_json_pretty(doc) + "\n";
}

std::string render_probe_text(const std::string& host, std::uint16_t port, const proto::ProbeReport& report) {
    std::string out = fmt::format("FOCAS probe of {}:{}\n\nCompare with the CNC screen\n", host, port);
    // An item names an axis by what the control calls it: shown like the values.
    std::size_t w = 0;
    for (const auto& s : report.screen) w = std::max(w, shown(s.item).size());
    for (const auto& s : report.screen) out += "  " + pad(shown(s.item), w) + "  " + shown(s.value) + "\n";
    out += "\nEvery call\n";
    std::size_t failed = 0;
    for (const auto& c : report.calls) {
        out += fmt::format("  {} {} [{}]", c.ok ? "ok  " : "FAIL", c.name, c.function);
        if (c.error) out += ": " + shown(*c.error);
        out += "\n";
        if (!c.ok) ++failed;
    }
    if (report.aborted) out += fmt::format("\nStopped early: {}\n", shown(*report.aborted));
    out += fmt::format("\n{} calls, {} failed\n", report.calls.size(), failed);
    return out;
}

std::map<std::string, OrderedJson> probe_meta(const std::string& host, std::uint16_t port,
                                              const std::optional<std::string>& controller) {
    std::map<std::string, OrderedJson> meta;
    if (controller) meta["controller"] = *controller;
    meta["host"] = host;
    // The capture format names the system the captures are compared for.
    meta["os"] = "windows";
    meta["port"] = port;
    meta["probed_at"] = core::format_rfc3339_offset(core::Instant::now());
    meta["tool"] = fmt::format("kelm-loom {} focas-probe", core::kProgramVersion);
    return meta;
}

std::expected<void, std::string> write_probe_file(const std::string& dir, const std::string& name,
                                                  std::string_view bytes) {
    const auto path = fs::path(dir) / name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return std::unexpected(file_error(path, std::strerror(errno)));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.flush();
    if (!f) return std::unexpected(file_error(path, std::strerror(errno)));
    return {};
}

int run_focas_probe_command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    auto parsed = parse_probe_options(args);
    if (!parsed) {
        err << parsed.error() << "\n\n" << kUsage << "\n";
        return 2;
    }
    if (!*parsed) {
        out << kUsage;
        return 0;
    }
    const auto& o = **parsed;

    const std::string dir =
        o.out ? *o.out
              // fmt formats a clock's time point in local time; the name is UTC.
              : fmt::format("focas-probe-{}-{:%Y%m%d-%H%M%S}", o.host,
                            fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        err << fmt::format("cannot create {}: {}", dir, ec ? ec.message() : "not a directory") << "\n";
        return 2;
    }

    FocasDevice device{.id = "probe",
                       .name = "probe " + o.host,
                       .host = o.host,
                       .port = o.port,
                       .timeout_ms = o.timeout_ms,
                       .max_axes = 8,
                       .macros = o.macros,
                       .simulator = false};

    auto opened = proto::FocasClient::open(o.host, o.port, o.timeout_ms, o.timeout_ms, true);
    if (!opened) {
        err << fmt::format("cannot connect to {}:{}: {}", o.host, o.port, opened.error().error.display()) << "\n";
        proto::FocasCapture capture;
        capture.meta = probe_meta(o.host, o.port, std::nullopt);
        capture.exchanges = opened.error().exchanges;
        if (auto w = write_probe_file(dir, "probe-capture.json", capture.serialize() + "\n"); w)
            err << fmt::format("the {} frame(s) exchanged before the failure are in {}", capture.exchanges.size(),
                               (fs::path(dir) / "probe-capture.json").string())
                << "\n";
        else
            err << w.error() << "\n";
        return 2;
    }
    auto& client = **opened;

    std::optional<std::string> controller;
    if (auto info = client.sysinfo_snapshot())
        controller =
            fmt::format("{} {} series {} version {}", info->cnc_type, info->mt_type, info->series, info->version);

    proto::ProbeOptions probe_options;
    probe_options.macros = o.macros;
    for (const auto& p : o.params) probe_options.params.push_back({p.number, p.axis});
    for (const auto& d : o.diags) probe_options.diags.push_back({d.number, d.axis});
    probe_options.pmc = o.pmc;
    probe_options.list_programs = o.list_programs;
    probe_options.exec_block_chars = o.exec_block_chars;
    const auto report = proto::run_focas_probe(client, probe_options);
    auto frames = client.take_capture();

    client.set_capture_label("adapter poll");
    const auto native = native_read(client, device);
    (void)client.take_capture();

    client.set_capture_label("close");
    if (auto closed = client.close(); !closed)
        err << "warning: closing the session: " << closed.error().display() << "\n";
    for (auto& f : client.take_capture()) frames.push_back(std::move(f));

    proto::FocasCapture capture;
    capture.meta = probe_meta(o.host, o.port, controller);
    capture.exchanges = std::move(frames);
    const auto text = render_probe_text(o.host, o.port, report);
    out << text;

    bool write_failed = false;
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"probe-report.json", report.serialize() + "\n"},
             {"probe-capture.json", capture.serialize() + "\n"},
             {"probe-report.txt", text},
         }) {
        if (auto w = write_probe_file(dir, name, bytes); !w) {
            err << w.error() << "\n";
            write_failed = true;
        }
    }
    if (write_failed) return 2;

    int code = 0;
    std::string skip;
    std::optional<std::string> library_path;
    const bool named = o.library.has_value();
    if (named)
        library_path = o.library;
    else if (default_library_present())
        library_path = default_library_name();
    else
        skip = "Library comparison skipped: no FOCAS2 library given (--library PATH) or found beside the binary.";
    if (library_path && !native) {
        skip =
            fmt::format("Library comparison skipped: the native poll failed ({}), nothing to compare.", native.error());
        library_path.reset();
    }
    if (library_path) {
        // The vendor call may hang: it gets a thread of its own that is left
        // to end by itself when the wait runs out.
        auto promise = std::make_shared<std::promise<ReadOutcome>>();
        auto result = promise->get_future();
        std::thread([promise, path = *library_path, device, log = std::filesystem::path(dir) / "focas2.log"] {
            try {
                promise->set_value(read_once(path, device, log));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        }).detach();
        ReadOutcome library = std::unexpected(std::string("library read timed out"));
        if (result.wait_for(std::chrono::milliseconds(o.timeout_ms) + std::chrono::seconds(20)) ==
            std::future_status::ready) {
            try {
                library = result.get();
            } catch (const std::exception& e) {
                library = std::unexpected(fmt::format("library task failed: {}", e.what()));
            }
        }
        if (!library) {
            if (named) {
                err << fmt::format("\nFOCAS2 library comparison failed ({}): {}", *library_path, library.error())
                    << "\n";
                code = 2;
            } else {
                skip = fmt::format("Library comparison skipped: {} did not work ({}).", *library_path, library.error());
            }
        } else {
            const auto rows = compare_readings(*native, *library, o.tolerance_mm);
            out << render_comparison(rows, *native, *library, *library_path);
            if (std::ranges::any_of(rows, [](const auto& r) { return !r.same; })) code = 1;
            if (auto w = write_probe_file(dir, "library-comparison.json",
                                          comparison_json(rows, *native, *library, *library_path, o.tolerance_mm));
                !w) {
                err << w.error() << "\n";
                code = 2;
            }
        }
    }
    if (!skip.empty()) out << "\n" << skip << "\n";
    out << "\nReport and capture written to " << dir << "\n";
    return code;
}

}  // namespace kelm::sources::focas
