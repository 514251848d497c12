// Where the package file of an inspect, install or upgrade comes from: the
// request's own `bundle`, or a download from the catalogue that stays on
// the catalogue's origin and matches the checksum it lists.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "packages/catalogue_fetch.hpp"
#include "packages/package_error.hpp"
#include "packages/package_file.hpp"

namespace kelm::packages {

struct PackageRequest {
    std::optional<std::string> name;
    std::optional<std::string> version;
    // A whole package file, kept as the body reader read it so its numbers
    // keep the spelling they were signed in.
    std::optional<nlohmann::json> bundle;
};

struct ResolvedBundle {
    Envelope envelope;
    // "upload" or "catalogue".
    std::string source;
};

std::expected<ResolvedBundle, PackageError> resolve_bundle(const PackageRequest& request,
                                                           const FetchOptions& options = {});

}  // namespace kelm::packages

namespace kelm::core {

template <>
struct RecordInfo<packages::PackageRequest> {
    using T = packages::PackageRequest;
    static constexpr std::string_view name = "PackageRequest";
    static inline const auto fields =
        FieldList{field("name", &T::name), field("version", &T::version), field("bundle", &T::bundle)};
};

}  // namespace kelm::core
