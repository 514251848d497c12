// Fetching from the package catalogue: one HTTP client per request, a
// bounded time and body, no redirects and only http(s), so a download
// lands exactly where the origin check looked.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "packages/package_error.hpp"

namespace kelm::packages {

inline constexpr std::size_t kCatalogueLimitBytes = 4 * 1024 * 1024;
// A little over the package reader's 8 MiB, so a file just past it is
// refused by the reader with its own text.
inline constexpr std::size_t kDownloadLimitBytes = 8 * 1024 * 1024 + 1024;

struct FetchOptions {
    // The whole request, the body read included.
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

// The body of a GET of `url`, at most `limit` bytes; every failure is
// `catalogue_unavailable`.
std::expected<std::string, PackageError> fetch_limited(std::string_view url, std::size_t limit,
                                                       const FetchOptions& options = {});

// The catalogue document at `catalogue_url`: an object with a `packages`
// array.
std::expected<nlohmann::json, PackageError> load_catalogue(std::string_view catalogue_url,
                                                           const FetchOptions& options = {});

}  // namespace kelm::packages
