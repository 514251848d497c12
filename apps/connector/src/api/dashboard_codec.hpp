// The two compressions of the embedded dashboard table: raw deflate (no zlib
// or gzip wrapper) and zstd frames. The table generator compresses, the
// service decompresses, both through this one file.
#pragma once

#include <string>
#include <string_view>

#include "api/dashboard_table.hpp"
#include "core/error.hpp"

namespace kelm::api {

Result<std::string> compress_asset(std::string_view data, AssetCompression method);
// Streams through a fixed 8 KiB window; a truncated or corrupt input fails.
Result<std::string> decompress_asset(std::string_view data, AssetCompression method);

}  // namespace kelm::api
