/*
 * Compares whole JSON objects, so a surplus key fails the test as surely as a missing one.
 */
#include "sources/sftp/run/sftp_sample.hpp"

#include <gtest/gtest.h>

namespace kelm::pipeline::sftp_source {
namespace {

using nlohmann::json;

TEST(SampleSftpRecord, ConfiguredColumnsWithTheMetadataOfASampleFile) {
    sources::poll::PollSourceSpec spec;
    spec.source_id = "orders";
    sources::sftp::SftpSource settings;
    settings.format = "fixed";
    settings.csv.emplace();
    // Five names across both lists give three keys: `order` repeats here and `qty` comes again in
    // `fixed`.
    settings.csv->columns = std::vector<std::string>{"order", "qty", "order"};
    settings.fixed = {{"qty", 1, 2}, {"due", 3, 8}};
    spec.settings = settings;
    const json meta = json::parse(R"({"id":"orders","file":"sample.csv","path":"/sample.csv","size":0,
        "mtime":"1970-01-01T00:00:00Z","mtime_epoch":0,"row":1,"rows":1,"key":"/sample.csv|0|0|1"})");
    EXPECT_EQ(sample_sftp_record(spec), json({{"order", ""}, {"qty", ""}, {"due", ""}, {"_sftp", meta}}));

    settings.csv.reset();
    settings.fixed.clear();
    // The spec holds its own copy, so the cleared settings must be assigned again to take effect.
    spec.settings = settings;
    EXPECT_EQ(sample_sftp_record(spec), json({{"_sftp", meta}}));

    spec.settings = sources::poll::ImapSource{};
    EXPECT_EQ(sample_sftp_record(spec), std::nullopt);
}

}  // namespace
}  // namespace kelm::pipeline::sftp_source
