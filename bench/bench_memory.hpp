// Peak resident memory of a benchmark run (Linux: VmHWM, reset through
// clear_refs), reported as a counter beside the times.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace kelm::bench {

// Peak resident memory since the last reset, in KiB.
inline std::int64_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}

inline void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace kelm::bench
