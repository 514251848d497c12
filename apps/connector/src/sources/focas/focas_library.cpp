#include "sources/focas/focas_library.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "sources/adapters_data_dir.hpp"
#include "sources/focas/focas_reading.hpp"

namespace kelm::sources::focas {
namespace {

namespace fs = std::filesystem;

// Entry point shapes as the call sites use them; every one returns the
// library's signed 16-bit result code.
using AllcLibHndl3 = std::int16_t (*)(const char* host, std::uint16_t port, std::int32_t timeout_s,
                                      std::uint16_t* handle);
using FreeLibHndl = std::int16_t (*)(std::uint16_t handle);
using StatInfoFn = std::int16_t (*)(std::uint16_t handle, void* record);
using RdAxisName = std::int16_t (*)(std::uint16_t handle, std::int16_t* count, void* names);
using Absolute = std::int16_t (*)(std::uint16_t handle, std::int16_t axis, std::int16_t length, void* record);
using Acts = std::int16_t (*)(std::uint16_t handle, void* record);
using Alarm2 = std::int16_t (*)(std::uint16_t handle, std::int32_t* flags);
using RdAlmMsg = std::int16_t (*)(std::uint16_t handle, std::int16_t type, std::int16_t* count, void* buffer);
using StartupProcess = std::int16_t (*)(std::int16_t level, const char* log_path);
using ExitProcess = std::int16_t (*)();

constexpr std::size_t kStatRecord = 18;
constexpr std::size_t kAbsoluteRecord = 132;
constexpr std::size_t kMessageBuffer = 304;
constexpr int kMaxAxes = 32;
// The library's least detailed log.
constexpr std::int16_t kLogLevel = 0;

std::int16_t le16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

std::int32_t le32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                     (static_cast<std::uint32_t>(p[2]) << 16) |
                                     (static_cast<std::uint32_t>(p[3]) << 24));
}

std::string loader_error(std::string_view call) {
    const char* text = dlerror();
    if (text == nullptr) return fmt::format("{} failed, but system did not report the error", call);
    std::string copy(text);
    // The loader keeps its message in a buffer of the calling thread until
    // the next dlerror(); asking once more frees it now, so a worker thread
    // that ends leaves nothing behind.
    dlerror();
    return copy;
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

struct DlFocasLibrary::EntryPoints {
    AllcLibHndl3 allclibhndl3 = nullptr;
    FreeLibHndl freelibhndl = nullptr;
    StatInfoFn statinfo = nullptr;
    RdAxisName rdaxisname = nullptr;
    Absolute absolute = nullptr;
    Acts acts = nullptr;
    Alarm2 alarm2 = nullptr;
    RdAlmMsg rdalmmsg = nullptr;
    StartupProcess startupprocess = nullptr;
    ExitProcess exitprocess = nullptr;
};

std::optional<std::string> library_path_problem(std::string_view path) {
    const auto first = path.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return "lib_path is empty";
    if (path.find('\0') != std::string_view::npos) return "lib_path contains a NUL byte";
    // Components split on both separators, so drive ("C:") and share prefixes
    // are ordinary leading components.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end])) ++end;
        if (path.substr(start, end - start) == "..")
            return "lib_path must not contain '..' (path traversal): " + std::string(path);
        start = end + 1;
    }
    std::size_t name_start = path.size();
    while (name_start > 0 && !is_separator(path[name_start - 1])) --name_start;
    const auto name = path.substr(name_start);
    const auto dot = name.rfind('.');
    auto lower = [](std::string_view s) {
        std::string out(s);
        std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return out;
    };
    if (dot == std::string_view::npos || dot == 0 ||
        (lower(name.substr(dot + 1)) != "dll" && lower(name.substr(dot + 1)) != "so"))
        return "lib_path must point at a .dll or .so file: " + std::string(path);
    return std::nullopt;
}

DlFocasLibrary::DlFocasLibrary(void* module, std::unique_ptr<EntryPoints> entry)
    : module_(module), entry_(std::move(entry)) {}

DlFocasLibrary::~DlFocasLibrary() {
    if (log_started_ && entry_->exitprocess != nullptr) (void)entry_->exitprocess();
    if (module_ != nullptr) dlclose(module_);
}

std::expected<std::shared_ptr<DlFocasLibrary>, std::string> DlFocasLibrary::load(const std::string& path,
                                                                                 const fs::path& log_path) {
    if (auto problem = library_path_problem(path)) return std::unexpected(*problem);
    dlerror();
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const auto first = loader_error("dlopen");
        const auto file = fs::path(path).filename();
        std::error_code ec;
        const auto exe = fs::read_symlink("/proc/self/exe", ec);
        if (!file.empty() && !ec) {
            const auto beside = (exe.parent_path() / file).string();
            module = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
            // The first attempt's message is the one reported; the second's
            // is read only to free the loader's buffer of it.
            if (module == nullptr) (void)loader_error("dlopen");
        }
        if (module == nullptr)
            return std::unexpected(fmt::format("Failed to load FOCAS2 library '{}': {}", path, first));
    }
    auto entry = std::make_unique<EntryPoints>();
    auto resolve = [module](const char* name) {
        dlerror();
        return dlsym(module, name);
    };
    const std::pair<const char*, void**> required[] = {
        {"cnc_allclibhndl3", reinterpret_cast<void**>(&entry->allclibhndl3)},
        {"cnc_freelibhndl", reinterpret_cast<void**>(&entry->freelibhndl)},
        {"cnc_statinfo", reinterpret_cast<void**>(&entry->statinfo)},
        {"cnc_rdaxisname", reinterpret_cast<void**>(&entry->rdaxisname)},
        {"cnc_absolute", reinterpret_cast<void**>(&entry->absolute)},
    };
    for (const auto& [name, slot] : required) {
        *slot = resolve(name);
        if (*slot == nullptr) {
            const auto why = loader_error("dlsym");
            dlclose(module);
            return std::unexpected(fmt::format("FOCAS2 library lacks symbol {}: {}", name, why));
        }
    }
    const std::tuple<const char*, void**, const char*> optional[] = {
        {"cnc_acts", reinterpret_cast<void**>(&entry->acts), "cnc_acts (spindle speed)"},
        {"cnc_alarm2", reinterpret_cast<void**>(&entry->alarm2), "cnc_alarm2 (alarm flags)"},
        {"cnc_rdalmmsg", reinterpret_cast<void**>(&entry->rdalmmsg), "cnc_rdalmmsg (alarm messages)"},
        {"cnc_startupprocess", reinterpret_cast<void**>(&entry->startupprocess), nullptr},
        {"cnc_exitprocess", reinterpret_cast<void**>(&entry->exitprocess), nullptr},
    };
    std::vector<std::string> missing;
    for (const auto& [name, slot, label] : optional) {
        *slot = resolve(name);
        if (*slot == nullptr && label != nullptr) missing.emplace_back(label);
    }
    if (!missing.empty())
        core::module_logger("kelm_loom::adapters::focas")
            ->warn("FOCAS2 library lacks optional entry points: {}", fmt::join(missing, ", "));
    auto library = std::make_shared<DlFocasLibrary>(module, std::move(entry));
    // The library expects its log process before the first connection and
    // its end before it is unloaded.
    if (!log_path.empty() && library->entry_->startupprocess != nullptr) {
        const std::string log_file = log_path.string();
        library->log_started_ = library->entry_->startupprocess(kLogLevel, log_file.c_str()) == 0;
    }
    return library;
}

ReadOutcome DlFocasLibrary::read_device(const FocasDevice& device) {
    if (device.host.find('\0') != std::string::npos) return std::unexpected("Invalid host string");
    const auto timeout_s = static_cast<std::int32_t>(std::max<std::uint32_t>(device.timeout_ms / 1000, 1));
    std::uint16_t handle = 0;
    if (const auto rc = entry_->allclibhndl3(device.host.c_str(), device.port, timeout_s, &handle); rc != 0)
        return std::unexpected(fmt::format("cnc_allclibhndl3 failed with code {}", rc));

    auto outcome = [&]() -> ReadOutcome {
        std::array<std::uint8_t, kStatRecord> stat{};
        if (const auto rc = entry_->statinfo(handle, stat.data()); rc != 0)
            return std::unexpected(fmt::format("cnc_statinfo failed with code {}", rc));
        FocasReading r;
        r.mode = le16(&stat[4]);
        r.run = le16(&stat[6]);
        r.motion = le16(&stat[8]);
        r.emergency = le16(&stat[12]);
        r.alarm = le16(&stat[14]);
        r.edit = le16(&stat[16]);

        const auto wanted = static_cast<std::int16_t>(std::clamp<int>(device.max_axes, 1, kMaxAxes));
        std::int16_t count = wanted;
        std::array<std::uint8_t, 2 * kMaxAxes> names{};
        std::vector<std::string> axis_names;
        if (const auto rc = entry_->rdaxisname(handle, &count, names.data()); rc != 0) {
            r.read_warnings.push_back(fmt::format("cnc_rdaxisname failed with code {}", rc));
        } else if (count > 0) {
            const int n = std::min<int>(count, wanted);
            for (int i = 0; i < n; ++i) {
                const auto suffix = names[static_cast<std::size_t>(2 * i + 1)];
                axis_names.push_back(axis_name_from_bytes(names[static_cast<std::size_t>(2 * i)], suffix));
            }
        }
        if (!axis_names.empty()) {
            std::array<std::uint8_t, kAbsoluteRecord> positions{};
            const auto length = static_cast<std::int16_t>(4 + 4 * axis_names.size());
            if (const auto rc = entry_->absolute(handle, -1, length, positions.data()); rc != 0) {
                r.read_warnings.push_back(fmt::format("cnc_absolute failed with code {}", rc));
            } else {
                for (std::size_t i = 0; i < axis_names.size(); ++i)
                    r.axes.push_back({axis_names[i], le32(&positions[4 + 4 * i]) / 1000.0, "mm"});
            }
        }
        if (entry_->acts != nullptr) {
            std::array<std::uint8_t, 8> speed{};
            if (const auto rc = entry_->acts(handle, speed.data()); rc != 0)
                r.read_warnings.push_back(fmt::format("cnc_acts failed with code {}", rc));
            else
                r.spindle_speed = static_cast<double>(le32(&speed[4]));
        }
        if (entry_->alarm2 != nullptr) {
            std::int32_t flags = 0;
            if (const auto rc = entry_->alarm2(handle, &flags); rc != 0)
                r.read_warnings.push_back(fmt::format("cnc_alarm2 failed with code {}", rc));
            else
                r.alarm_bits = flags;
        }
        const bool alarmed = r.emergency == 1 || r.alarm == 1 || (r.alarm_bits && *r.alarm_bits != 0);
        if (alarmed && entry_->rdalmmsg != nullptr) {
            std::int16_t messages = 1;
            std::array<std::uint8_t, kMessageBuffer> buffer{};
            if (const auto rc = entry_->rdalmmsg(handle, -1, &messages, buffer.data()); rc != 0) {
                r.read_warnings.push_back(fmt::format("cnc_rdalmmsg failed with code {}", rc));
            } else if (messages >= 1) {
                const auto length = le16(&buffer[10]);
                std::size_t n = length <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), 64);
                const auto* text = &buffer[12];
                n = static_cast<std::size_t>(std::find(text, text + n, std::uint8_t{0}) - text);
                r.alarms.push_back(FocasAlarm{latin1_to_utf8(text, n), std::nullopt, std::nullopt, le32(&buffer[0])});
            }
        }
        return r;
    }();

    if (const auto rc = entry_->freelibhndl(handle); rc != 0)
        core::module_logger("kelm_loom::adapters::focas")
            ->debug("FOCAS disconnect warning for {}: cnc_freelibhndl failed with code {}", device.id, rc);
    return outcome;
}

LibraryLoadResult load_dl_library(const std::string& path) {
    auto loaded = DlFocasLibrary::load(path, adapters_data_dir() / "focas2.log");
    if (!loaded) return std::unexpected(loaded.error());
    return std::shared_ptr<FocasLibrary>(std::move(*loaded));
}

ReadOutcome read_once(const std::string& path, const FocasDevice& device, const fs::path& log_path) {
    auto loaded = DlFocasLibrary::load(path, log_path);
    if (!loaded) return std::unexpected(loaded.error());
    return (*loaded)->read_device(device);
}

}  // namespace kelm::sources::focas
