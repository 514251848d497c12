// The bundle a source builds from one recorded version, before signing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "release/bundle_members.hpp"
#include "release/promotion/bundle.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::release::promotion {

// Who sends: the promotion name (`promotion.name`, else `connector.name`)
// and the environment name, none when no environment is configured.
struct PromotionIdentity {
    std::optional<std::string> name;
    std::optional<std::string> environment;
};

// One page of a lookup table's rows in ascending key order, those after the
// key `after` (from the first when none); an error's text ends the build.
// The lookup store lives above this layer and comes in through this.
using LookupPageReader = std::function<Result<std::vector<LookupRow>>(std::string_view table, std::uint64_t limit,
                                                                      const std::optional<std::string>& after)>;

inline constexpr std::uint64_t kLookupPageRows = 1000;

// Fails with "this instance has no name: set promotion.name (or
// connector.name)" for a missing or blank name; the name is sent as
// configured. With `include_lookup_data` every schema's rows are read in
// pages of kLookupPageRows (`read_page` is then required); without it
// `lookup_data` is absent.
Result<Bundle> build_promotion_bundle(const PromotionIdentity& identity, const versions::StoredVersion& version,
                                      bool include_lookup_data, const LookupPageReader& read_page,
                                      core::Instant now = core::Instant::now());

}  // namespace kelm::release::promotion
