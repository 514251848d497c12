// The service's log output: one line per event on standard output (UTC
// time, level, target, message), filtered by target from KELM_LOG or from
// `logging.level`, coloured unless NO_COLOR is set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

#include "core/error.hpp"

namespace spdlog {
class logger;
}

namespace kelm::startup {

// Directives "level" or "target=level"; a bare word that is no level
// enables that target completely. Targets match by prefix, the longest wins;
// an event no directive matches is not written.
class LogFilter {
public:
    struct Directive {
        std::string target;  // empty: every target
        spdlog::level::level_enum level;
    };
    // Every directive must parse.
    static Result<LogFilter> parse(std::string_view text);
    // "warn,kelm_loom=" + level, skipping (and reporting on `ignored`) the
    // directives that do not parse.
    static LogFilter from_config(std::string_view configured_level, std::vector<std::string>* ignored);
    // The filter in force: the variable's value when it is set and parses
    // whole, else the configuration's.
    static LogFilter choose(const std::optional<std::string>& variable, std::string_view configured_level,
                            std::vector<std::string>* ignored);

    bool enabled(std::string_view target, spdlog::level::level_enum level) const;
    // The lowest level any directive lets through (for the loggers' cheap check).
    spdlog::level::level_enum lowest() const;

private:
    std::vector<Directive> directives_;
};

// A message as one line of the log: CR and LF become "\r" and "\n", other
// control bytes "\u00XX", so that a value from outside (a peer's answer, a
// record) cannot start a line of its own. Tabs and other text stay.
std::string log_line_text(std::string_view message);

// Colours unless NO_COLOR holds a non-empty UTF-8 text (`no_color` is its
// value, null when unset).
bool colours_wanted(const char* no_color);

// Installs the filter, the console output and the SIEM log hook once per
// process; later calls change nothing. `ignoring ...` lines for bad configured directives go to
// standard error.
void init_logging(std::string_view configured_level);

// Lets events of `level` and above reach the loggers' sinks, for the SIEM
// log hook beside the console; the console keeps its own filter.
void let_log_level_through(spdlog::level::level_enum level);

}  // namespace kelm::startup
