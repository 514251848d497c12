// Filtering by target and the console sink.
#include "startup/logging.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "siem/siem_log_sink.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace kelm::startup {
namespace {

// Matches a level word whatever its case, or a digit from 0 (off) to 5 (trace). Everything else,
// the empty string and "warning" included, gives nullopt, and the caller decides whether that
// means a bad level or a target name.
std::optional<spdlog::level::level_enum> level_word(std::string_view w) {
    using L = spdlog::level::level_enum;
    std::string lower;
    // The cast to unsigned char matters: std::tolower is undefined for a negative char, and a
    // directive may hold bytes above 0x7F.
    for (char c : w) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "off" || lower == "0") return L::off;
    if (lower == "error" || lower == "1") return L::err;
    if (lower == "warn" || lower == "2") return L::warn;
    if (lower == "info" || lower == "3") return L::info;
    if (lower == "debug" || lower == "4") return L::debug;
    if (lower == "trace" || lower == "5") return L::trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

constexpr const char* kBadLevel =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a "
    "number 0-5";

// Reads one directive that the caller has already trimmed. "info" becomes {"", info}, "hyper"
// becomes {"hyper", trace}, and "kelm_loom=debug" becomes {"kelm_loom", debug}.
Result<LogFilter::Directive> parse_directive(std::string_view d) {
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
        // Levels are tried before names, so a bare "info" or "3" cannot serve as a target. The
        // empty target is a prefix of every logger name, which makes this the default level.
        if (auto l = level_word(d)) return LogFilter::Directive{"", *l};
        // all_of is true for an empty range, hence the separate test for empty. A piece of blanks
        // only arrives here as "" and is refused, whereas the empty piece in "a,,b" was already
        // dropped by split_commas.
        bool name_ok = !d.empty() && std::ranges::all_of(d, [](unsigned char c) {
            return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
        });
        if (!name_ok) return fail("invalid filter directive");
        return LogFilter::Directive{std::string(d), spdlog::level::trace};
    }
    // The text after the first '=' is taken as it stands: "x= debug" and "x=y=info" both fail.
    // from_config trims the configured level before joining it for this reason.
    auto l = level_word(d.substr(eq + 1));
    if (!l) return fail(kBadLevel);
    if (eq == 0) return fail("invalid filter directive");
    return LogFilter::Directive{std::string(d.substr(0, eq)), *l};
}

// The pieces are views into `text`, which must outlive them. Empty pieces are left out, so an
// empty text yields no directives at all.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // `<=` admits one last round with start at the end of the text, whose empty piece is dropped.
    // For "a,b" start goes 0, 2, 4, and 4 > 3 ends the loop.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        auto piece = text.substr(start, end - start);
        if (!piece.empty()) out.push_back(piece);
        start = end + 1;
    }
    return out;
}

// Compares as unsigned, since with a signed char the bytes of a UTF-8 sequence would be negative
// and count as below 0x20.
bool is_control_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
}

// Decides per event by its logger's name, then hands it to the console.
class FilteringSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    FilteringSink(LogFilter filter, std::shared_ptr<spdlog::sinks::sink> out)
        : filter_(std::move(filter)), out_(std::move(out)) {}

protected:
    // base_sink calls this with its mutex held. The logger's name serves as the target, so loggers
    // sharing this one sink are still filtered separately.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!filter_.enabled(std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level)) return;
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (std::none_of(text.begin(), text.end(), is_control_byte)) {
            out_->log(msg);
            return;
        }
        // The payload of a log_msg is only a view, so `one_line` has to stay alive until out_->log
        // returns. The change is made on a copy, which keeps time, level and name and leaves the
        // original message as it was for the other sinks.
        const std::string one_line = log_line_text(text);
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(one_line.data(), one_line.size());
        out_->log(copy);
    }
    void flush_() override { out_->flush(); }

private:
    LogFilter filter_;
    std::shared_ptr<spdlog::sinks::sink> out_;
};

std::once_flag installed;

}  // namespace

std::string log_line_text(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 8);
    for (const char c : message) {
        if (!is_control_byte(c)) out += c;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    }
    return out;
}

// All or nothing: the first bad directive discards those before it. An empty text is no error but
// gives a filter without directives, which lets nothing through.
Result<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter f;
    for (auto piece : split_commas(text)) {
        auto d = parse_directive(trim(piece));
        if (!d) return fail(d.error());
        f.directives_.push_back(std::move(*d));
    }
    return f;
}

LogFilter LogFilter::from_config(std::string_view configured_level, std::vector<std::string>* ignored) {
    LogFilter f;
    // For " debug " this builds "warn,kelm_loom=debug": warn for every target, debug for names
    // starting with kelm_loom. A level containing a comma adds further directives, and an empty
    // one leaves "kelm_loom=", which is skipped, so that warn holds for all.
    std::string text = "warn,kelm_loom=" + std::string(trim(configured_level));
    for (auto piece : split_commas(text)) {
        auto d = parse_directive(trim(piece));
        if (d) {
            f.directives_.push_back(std::move(*d));
        } else if (ignored) {
            ignored->push_back("ignoring `" + std::string(piece) + "`: " + d.error().message);
        }
    }
    return f;
}

LogFilter LogFilter::choose(const std::optional<std::string>& variable, std::string_view configured_level,
                            std::vector<std::string>* ignored) {
    // A value that is not UTF-8 is not a filter at all: the configured level holds.
    if (variable && core::is_valid_utf8(*variable)) {
        // The parse error is dropped here; `ignored` only ever receives complaints about the
        // configured level. The UTF-8 test comes first because parse_directive does not check the
        // characters of a name before '='.
        if (auto f = parse(*variable)) return *f;
    }
    return from_config(configured_level, ignored);
}

// The prefix is compared as plain text, without regard to "::", so "kelm_loom" also covers a
// logger named "kelm_loomx".
bool LogFilter::enabled(std::string_view target, spdlog::level::level_enum level) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target.starts_with(d.target)) continue;
        // `>=` lets the later of two equally long matches win: "info,debug" means debug.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    // `off` is the highest value of the enum, so the comparison alone would still pass an event
    // that itself carries level off.
    return best && best->level != spdlog::level::off && level >= best->level;
}

// Without directives the result is `off`, and the loggers then reject events before any sink is
// asked.
spdlog::level::level_enum LogFilter::lowest() const {
    auto low = spdlog::level::off;
    for (const auto& d : directives_) low = std::min(low, d.level);
    return low;
}

// The null test must stay first, as the other two read through the pointer.
bool colours_wanted(const char* no_color) {
    return no_color == nullptr || *no_color == '\0' || !core::is_valid_utf8(no_color);
}

void init_logging(std::string_view configured_level) {
    // Should the body throw, call_once leaves the flag unset and the next call tries again.
    std::call_once(installed, [&] {
        const char* raw = std::getenv("KELM_LOG");
        std::optional<std::string> variable = raw ? std::optional<std::string>(raw) : std::nullopt;
        std::vector<std::string> ignored;
        LogFilter filter = LogFilter::choose(variable, configured_level, &ignored);
        // Goes to standard error directly because the sinks are not in place yet.
        for (const auto& line : ignored) std::cerr << line << '\n';

        std::shared_ptr<spdlog::sinks::sink> console;
        if (!colours_wanted(std::getenv("NO_COLOR"))) {
            console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        } else {
            auto colour = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
            // In its automatic mode the sink drops colours when the output is not a terminal;
            // `always` keeps them in a pipe or file too.
            colour->set_color_mode(spdlog::color_mode::always);
            console = colour;
        }
        // The Z is literal text in the pattern, so it is true only together with
        // pattern_time_type::utc. %^ and %$ enclose the coloured part, and %n prints the logger
        // name that the filter matched.
        console->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                           spdlog::pattern_time_type::utc));
        // Must be read before the next line moves the filter away.
        auto lowest = filter.lowest();
        auto sink = std::make_shared<FilteringSink>(std::move(filter), console);
        sink->set_level(spdlog::level::trace);

        // The SIEM hook does nothing until the export takes the logs stream.
        const std::vector<spdlog::sink_ptr> sinks = {sink, siem::make_siem_log_sink()};
        auto root = std::make_shared<spdlog::logger>("kelm_loom", sinks.begin(), sinks.end());
        // Only a coarse first check: with "warn,kelm_loom=debug" every logger is set to debug, and
        // FilteringSink then drops the info events of other targets.
        root->set_level(lowest);
        root->flush_on(spdlog::level::trace);
        // Loggers made before this point (by cloning the old default) take
        // the new sinks too; later ones clone the new default.
        spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
            // spdlog does not lock a logger's sink list, so this swap belongs in start-up, before
            // other threads log.
            l->sinks() = sinks;
            l->set_level(lowest);
            l->flush_on(spdlog::level::trace);
        });
        // register_logger throws when the name is taken, so an earlier "kelm_loom" has to go
        // first. Code that still holds it keeps a working logger, as the loop above gave it the
        // new sinks.
        spdlog::drop("kelm_loom");
        spdlog::register_logger(root);
        spdlog::set_default_logger(root);
    });
}

// Only ever lowers a level: for `info`, a logger at warn goes to info and one at debug stays. The
// extra events also reach FilteringSink, which drops them by its own directives.
void let_log_level_through(spdlog::level::level_enum level) {
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) {
        if (l->level() > level) l->set_level(level);
    });
}

}  // namespace kelm::startup
