/*
 * Turns the result of load_app_config into one line of text and an exit status. run_check_config
 * chooses the stream and adds the newline; the two line builders only return text, so they can be
 * checked without capturing output.
 */
#include "config/load/check_config.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "config/load/app_config_load.hpp"
#include "privacy/url_redaction.hpp"

namespace kelm::config {

std::string check_config_ok_line(const AppConfig& config) {
    const connector::ConnectorConfig& connector = config.connector;
    return fmt::format("Config OK: connector '{}' \u2192 {}, data dir {}", connector.name,
                       privacy::redact_url(connector.push_endpoint, true), connector.data_dir.value_or("."));
}

std::string load_error_line(const Error& error) {
    return error.path.empty() ? error.chain() : error.path + ": " + error.chain();
}

int run_check_config(const std::filesystem::path& path) {
    auto config = load_app_config(path);
    if (!config) {
        const std::string line = "Config INVALID: " + load_error_line(config.error()) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return 1;
    }
    const std::string line = check_config_ok_line(*config) + "\n";
    // A confirmation that was never written is no confirmation.
    const bool whole = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    // fwrite may only fill the stream's buffer, so a full disk can first show at the flush. The
    // flush comes first in the condition and therefore runs even after a short write.
    if (std::fflush(stdout) != 0 || !whole) {
        std::fputs("error: cannot write to standard output\n", stderr);
        return 1;
    }
    return 0;
}

}  // namespace kelm::config
