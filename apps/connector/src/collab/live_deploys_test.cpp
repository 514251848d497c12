/*
 * Checks what one version announced from outside does to a room, with and without a protected
 * environment. A store in memory describes version 2, a room starts at version 1 with one editor
 * joined, and a watcher thread handles the single announcement. Once that thread has ended, the
 * messages waiting in the editor's session and the room's draft show the difference between the
 * two settings.
 */
#include "collab/live_deploys.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "collab/collab_test_support.hpp"
#include "collab/draft_store.hpp"
#include "collab/room.hpp"
#include "release/versions/defs.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::collab {
namespace {

using nlohmann::json;
using release::versions::VersionKind;
using release::versions::VersionMeta;
using test_support::doc_of;

// A failed assertion leaves only this helper, not the test that called it.
void record(release::versions::VersionStore& store, std::uint64_t number, VersionKind kind, std::string_view flow) {
    VersionMeta meta;
    meta.number = number;
    meta.actor = "promoter";
    meta.kind = kind;
    meta.hash = std::string(64, 'a');
    ASSERT_TRUE(store.record(meta, doc_of(flow), release::versions::Defs{}).has_value());
}

// The zero wait takes just what is already queued, so call it after the watcher has been joined.
std::vector<json> drain_all(CollabSession& s) {
    std::vector<json> out;
    s.deliver([&](const std::string& text) { out.push_back(json::parse(text)); }, std::chrono::milliseconds(0));
    return out;
}

TEST(LiveDeploys, ProtectedEnvironmentsFollowTheLiveFlowOthersKeepTheDraft) {
    auto store = release::versions::VersionStore::open_memory();
    ASSERT_TRUE(store.has_value()) << store.error().message;
    const char* next_flow =
        R"({"flows":[{"id":"p","name":"P"}],"nodes":[{"id":"z","type":"t","flow":"p"}],"edges":[]})";
    record(**store, 2, VersionKind::promotion, next_flow);

    for (const bool protected_env : {false, true}) {
        SCOPED_TRACE(protected_env);
        auto room = DraftStore::load(std::nullopt, doc_of(test_support::kLiveFlow), 1);
        JoinRequest r;
        r.name = "ann";
        r.role = iam::Role::Editor;
        CollabSession ann = room->join(r);
        const Draft before = room->draft();

        core::BroadcastChannel<std::uint64_t> deploys(16);
        // The subscription is made here on the test's thread, before the publish below, so version
        // 2 cannot be missed however late the watcher starts.
        std::thread watcher(watch_live_deploys, room, deploys.subscribe(), *store, protected_env);
        deploys.publish(2);
        // Closing ends the watcher's loop, without which the join would never return.
        deploys.close();
        watcher.join();

        const auto got = drain_all(ann);
        // The editor's own "joined" is not counted, as a join is announced to everyone but the one
        // joining.
        ASSERT_EQ(got.size(), protected_env ? 2u : 1u);
        EXPECT_EQ(got[0].at("type"), "deployed");
        EXPECT_EQ(got[0].at("via"), "external");
        EXPECT_EQ(got[0].at("kind"), "promotion");
        EXPECT_EQ(got[0].at("actor"), "promoter");
        EXPECT_EQ(room->base_version(), 2u);
        if (protected_env) {
            EXPECT_EQ(got[1].at("type"), "reset");
            EXPECT_EQ(got[1].at("reason"), "live");
            EXPECT_EQ(got[1].at("by"), "promoter");
            EXPECT_TRUE(room->draft().nodes.contains("z"));
        } else {
            EXPECT_EQ(room->draft(), before);
        }
    }
}

}  // namespace
}  // namespace kelm::collab
