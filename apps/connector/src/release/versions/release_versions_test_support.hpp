// A version store on a real file in a temporary directory, with a second
// connection to the same file for statements the store never issues.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "release/versions/version_store.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::release::versions::testing {

class VersionsFile {
public:
    std::filesystem::path path() const { return dir_ / "versions.db"; }

    std::shared_ptr<VersionStore> open() const {
        auto store = VersionStore::open(path());
        EXPECT_TRUE(store) << store.error().chain();
        return store ? *store : nullptr;
    }

    // Runs `sql` on a connection of its own; SQLite's message on failure.
    Result<void> exec(std::string_view sql) const {
        auto connection = db::Connection::open(path().string());
        if (!connection) return fail(std::move(connection.error()));
        auto db = (*connection)->lock();
        if (!db) return fail(std::move(db.error()));
        return db->exec(sql);
    }

    // The first column of the first row of `sql`, as text ("" for none).
    std::string query_text(std::string_view sql) const {
        auto connection = db::Connection::open(path().string());
        EXPECT_TRUE(connection);
        auto db = (*connection)->lock();
        EXPECT_TRUE(db);
        auto stmt = db->prepare(sql);
        EXPECT_TRUE(stmt) << stmt.error().message;
        auto row = stmt->step();
        return row && *row ? stmt->text(0) : std::string();
    }

private:
    secrets::testing::TempDir dir_;
};

inline VersionMeta meta_of(std::uint64_t number, VersionKind kind = VersionKind::deploy) {
    VersionMeta meta;
    meta.number = number;
    meta.deployed_at_ms = 1'700'000'000'000 + static_cast<std::int64_t>(number);
    meta.actor = "ann";
    meta.kind = kind;
    meta.hash = std::string(64, 'a');
    meta.nodes = 2;
    meta.edges = 1;
    return meta;
}

inline pipeline::model::FlowDoc two_node_flow() {
    auto doc = pipeline::model::FlowDoc::from_json_text(
        R"({"nodes":[{"id":"a","type":"pass","x":1.5},{"id":"b","type":"pass"}],"edges":[{"id":"e","from":"a","to":"b"}]})");
    EXPECT_TRUE(doc);
    return doc ? std::move(*doc) : pipeline::model::FlowDoc{};
}

}  // namespace kelm::release::versions::testing
