// The shape of the embedded dashboard table, which a generated source fills
// from the front-end build; kept free of other headers so that the generated
// file compiles on its own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelm::api {

enum class AssetCompression : std::uint8_t { raw_deflate = 0, zstd = 1 };

struct DashboardAsset {
    std::string_view path;   // relative, forward slashes: "index.html", "assets/index-Ab12Cd34.js"
    std::string_view bytes;  // compressed
    AssetCompression method;
};

// The table generated from the front-end build; sorted by path, byte order.
std::span<const DashboardAsset> embedded_dashboard();

}  // namespace kelm::api
