// Small start-up steps shared by the phases.
#include "startup/startup_checks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>
#include <ostream>

#include <spdlog/spdlog.h>

#include "config/load/app_config_load.hpp"
#include "config/load/check_config.hpp"
#include "privacy/url_redaction.hpp"
#include "startup/logging.hpp"

namespace kelm::startup {
namespace {

// Guards every read and write of the slot below.
std::mutex state_dir_mu;
std::optional<std::filesystem::path> state_dir_slot;

}  // namespace

std::string trim_ascii(std::string_view s) {
    // Taking the byte as unsigned keeps values above 127 from turning negative, and the test
    // ignores the locale. The range from tab to carriage return also covers newline, vertical tab
    // and form feed.
    auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

bool is_loopback(std::string_view bind_addr) {
    std::string a = trim_ascii(bind_addr);
    if (!a.empty() && a.front() == '[') a.erase(0, 1);
    if (!a.empty() && a.back() == ']') a.pop_back();
    std::string lower = a;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "localhost") return true;
    // ::1 in any of its spellings (0:0:0:0:0:0:0:1, 0::1).
    if (in6_addr v6{}; inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    // An IPv4 address (four decimal octets) whose first byte is 127.
    int parts = 0, value = -1;
    bool first_is_127 = false;
    // Runs one step past the end so that the end of the text closes the last octet just as a dot
    // does.
    for (std::size_t i = 0; i <= a.size(); ++i) {
        if (i == a.size() || a[i] == '.') {
            // A value of -1 means no digit has been seen since the last dot, which rejects "",
            // "127..1" and "127.0.0.".
            if (value < 0 || value > 255) return false;
            if (parts == 0) first_is_127 = value == 127;
            ++parts;
            value = -1;
        } else if (a[i] >= '0' && a[i] <= '9') {
            value = (value < 0 ? 0 : value * 10) + (a[i] - '0');
            // Stopping at the first value above 255 also keeps a long run of digits from
            // overflowing the int.
            if (value > 255) return false;
        } else {
            return false;
        }
    }
    // Short forms are refused: "127.1" closes only two parts.
    return parts == 4 && first_is_127;
}

void record_state_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(state_dir_mu);
    if (!state_dir_slot) state_dir_slot = dir;
}

std::optional<std::filesystem::path> state_dir() {
    std::lock_guard lock(state_dir_mu);
    // Returns a copy made under the lock, so the caller can use it after the lock is released.
    return state_dir_slot;
}

}  // namespace kelm::startup
