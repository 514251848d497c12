/*
 * Compares the status reply with whole JSON bodies, so a renamed, added or missing key fails as
 * surely as a wrong value.
 */
#include "api/routes/backfill.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::api::routes {
namespace {

using telemetry::Backfill;
using telemetry::BackfillStatus;

TEST(BackfillApiTest, StatusBeforeAnyReplay) {
    // A fresh object has run nothing; its status must give the empty form, with null rather than
    // "" for checkpoint and error.
    Backfill backfill;
    auto reply = BackfillApi::status(backfill.status());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, nlohmann::json::parse(
                              R"({"running":false,"start":"","end":"","checkpoint":null,"replayed":0,"error":null})"));
}

// The status a replay leaves after a refused chunk, and one that runs.
TEST(BackfillApiTest, StatusOfAStoppedAndARunningReplay) {
    // The fields are filled by position: running, start, end, checkpoint, replayed, error. A
    // reordered struct would break these lines.
    auto reply = BackfillApi::status(BackfillStatus{false, "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z",
                                                    "2024-01-01T00:00:00.999+00:00", 1000, "push worker gone"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, nlohmann::json::parse(R"({"running":false,"start":"2024-01-01T00:00:00Z",
            "end":"2024-02-01T00:00:00Z","checkpoint":"2024-01-01T00:00:00.999+00:00","replayed":1000,
            "error":"push worker gone"})"));
    // An unset checkpoint and error are allowed while a replay runs.
    EXPECT_TRUE(BackfillApi::status(BackfillStatus{true, "a", "b", std::nullopt, 500, std::nullopt})
                    .body.at("running")
                    .get<bool>());
}

}  // namespace
}  // namespace kelm::api::routes
