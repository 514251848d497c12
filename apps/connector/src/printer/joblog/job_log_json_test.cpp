/*
 * Pins the exact JSON text of a job and of a lot summary, so a renamed, dropped or added key fails
 * a test. Whole dumps are compared for the sparse cases, and single keys for the filled ones.
 */
#include "printer/joblog/job_log_json.hpp"

#include <gtest/gtest.h>

namespace kelm::printer {
namespace {

TEST(JobRecordJson, EveryKeyIsPresentInByteOrderAndAbsentValuesAreNull) {
    JobRecord bare;
    bare.id = 7;
    bare.ts = "2026-01-01T00:00:00.000Z";
    bare.printer_id = "p1";
    bare.source = "api";
    bare.status = "ok";
    bare.confirmation = "none";
    bare.verify_state = "none";
    // nlohmann::json keeps object keys sorted, so the dump is in byte order whatever order the
    // code lists them in.
    EXPECT_EQ(job_record_json(bare).dump(),
              R"({"batch":null,"code":null,"confirmation":"none","counter":null,"detail":"","duration_ms":0,)"
              R"("fields":null,"id":7,"invocation_id":null,"line":null,"lot":null,"message":null,"order":null,)"
              R"("printer_id":"p1","product":null,"scanned_code":null,"source":"api","status":"ok",)"
              R"("ts":"2026-01-01T00:00:00.000Z","verify_at":null,"verify_deadline":null,"verify_method":null,)"
              R"("verify_reason":null,"verify_state":"none"})");

    // Copies the bare job, so the two list entries differ only in the three members set below.
    JobRecord full = bare;
    full.order_ref = "SO-1";
    full.invocation_id = -3;
    full.fields = {{"A", "1"}};
    const auto list = print_jobs_to_json({full, bare});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("order"), "SO-1");
    EXPECT_FALSE(list[0].contains("order_ref"));
    EXPECT_EQ(list[0].at("invocation_id"), -3);
    EXPECT_EQ(list[0].at("fields"), nlohmann::json({{"A", "1"}}));
    EXPECT_TRUE(list[1].at("order").is_null());
    EXPECT_TRUE(print_jobs_to_json({}).is_array());
}

TEST(LotSummaryJson, CountsNestUnderCountsAndAMissingProductIsNull) {
    // The counts are positional: 3 jobs, 2 ok, 1 failed, 1 verified, 0 unverified, 1 pending.
    const LotSummary lot{"L1", std::nullopt, "a", "b", 2, JobCounts{3, 2, 1, 1, 0, 1}};
    EXPECT_EQ(lot_summary_json(lot).dump(),
              R"({"counts":{"failed":1,"jobs":3,"ok":2,"pending":1,"unverified":0,"verified":1},)"
              R"("first_ts":"a","last_ts":"b","lot":"L1","printers":2,"product":null})");
}

}  // namespace
}  // namespace kelm::printer
