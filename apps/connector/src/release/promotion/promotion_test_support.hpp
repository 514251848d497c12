// A recorded version with every kind of definition, and the trusted-source
// entry of a key, for the promotion tests.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "core/record.hpp"
#include "release/promotion_settings.hpp"
#include "release/versions/version_hash.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::release::promotion::testing {

// Builds version 7 in memory without storing it. EXPECT reports a parse failure, since ASSERT
// cannot be used in a function that returns a value.
inline versions::StoredVersion sample_version() {
    versions::StoredVersion v;
    v.meta.number = 7;
    v.meta.actor = "ann";
    v.meta.message = "ship it";
    // Node b has no position while node a has a fractional one, so both forms pass through
    // whatever a test does with the flow.
    auto flow = pipeline::model::FlowDoc::from_json_text(
        R"({"nodes":[{"id":"a","type":"pass","x":1.5},{"id":"b","type":"pass"}],"edges":[{"id":"e","from":"a","to":"b"}]})");
    EXPECT_TRUE(flow);
    v.flow = std::move(*flow);
    auto type = core::read_json_text<EventType>(
        R"({"name":"order.shipped","description":"d","owner":"ops","schema":{"type":"object"}})");
    EXPECT_TRUE(type) << type.error().with_path();
    v.defs.catalogue.push_back(std::move(*type));
    v.defs.lookups.push_back(LookupSchema{.name = "plants", .columns = {"site"}});
    v.defs.apps = nlohmann::json{{"apps", {{"board", {{"title", "Board"}}}}}};
    // The hash covers the flow and the definitions, so it is computed after both are filled; a
    // test that changes either must compute it again.
    v.meta.hash = versions::version_hash(v.flow, v.defs);
    return v;
}

// Encodes the raw key bytes, the form `TrustedSource::public_key` expects.
inline std::string public_key_text(const core::KeyPair& key) {
    return core::base64_encode(std::span<const std::uint8_t>(key.public_key));
}

// A one-entry list that fits `PromotionConfig::trusted_sources` directly.
inline std::vector<TrustedSource> trusting(const std::string& name, const core::KeyPair& key) {
    return {TrustedSource{.name = name, .public_key = public_key_text(key)}};
}

}  // namespace kelm::release::promotion::testing
