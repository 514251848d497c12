// Settings of the FOCAS adapter (`adapters.focas`): the backend choice, the
// vendor library path and the CNC controls polled over FOCAS/Ethernet.
// Checks of the path and of the devices belong to validation and the
// adapter; the reader keeps what was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace kelm::sources::focas {

// Which backend reads the controls.
enum class FocasMode : std::uint8_t { automatic, native, library };

struct FocasDevice {
    std::string id;
    std::optional<std::string> name;
    std::string host;
    std::uint16_t port = 8193;
    std::uint32_t timeout_ms = 5000;
    std::uint16_t max_axes = 8;
    std::vector<std::uint32_t> macros;
    bool simulator = false;
    bool operator==(const FocasDevice&) const = default;
};

struct FocasConfig {
    bool enabled = false;
    FocasMode mode = FocasMode::automatic;
    std::optional<std::string> lib_path;
    std::vector<FocasDevice> devices;
    bool operator==(const FocasConfig&) const = default;
};

}  // namespace kelm::sources::focas

namespace kelm::core {

template <>
struct EnumInfo<sources::focas::FocasMode> {
    static constexpr std::string_view name = "FocasMode";
    static constexpr std::array words = {word(sources::focas::FocasMode::automatic, "auto"),
                                         word(sources::focas::FocasMode::native, "native"),
                                         word(sources::focas::FocasMode::library, "library")};
};

template <>
struct RecordInfo<sources::focas::FocasDevice> {
    using R = sources::focas::FocasDevice;
    static constexpr std::string_view name = "FocasDevice";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("name", &R::name),
        field("host", &R::host),
        field("port", &R::port),
        field("timeout_ms", &R::timeout_ms),
        field("max_axes", &R::max_axes),
        field("macros", &R::macros),
        field("simulator", &R::simulator),
    };
};

template <>
struct RecordInfo<sources::focas::FocasConfig> {
    using R = sources::focas::FocasConfig;
    static constexpr std::string_view name = "FocasConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("enabled", &R::enabled),
        field("mode", &R::mode),
        // The older key name of the library path is still accepted.
        field("lib_path", &R::lib_path).alias("dll_path"),
        field("devices", &R::devices),
    };
};

extern template Result<sources::focas::FocasConfig> read_value<sources::focas::FocasConfig>(ValueSource&, NullPolicy);
extern template void write_value<sources::focas::FocasConfig>(JsonWriter&, const sources::focas::FocasConfig&);

}  // namespace kelm::core
