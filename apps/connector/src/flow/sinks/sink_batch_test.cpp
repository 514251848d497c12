// The batching settings of the row-inserting sinks, read on their own.
#include "core/core_test_support.hpp"

#include "flow/sinks/sink_batch.hpp"

#include <gtest/gtest.h>

namespace kelm::sinks {
namespace {

using core::test_support::yaml_error;
using core::test_support::yaml_value;

// A YAML text and the whole error it must give, position included.
struct ErrorCase {
    std::string_view yaml;
    std::string_view message;
};

TEST(SinkBatchConfigRead, ValuesPolicyWordsAndErrors) {
    const auto only_block = yaml_value<SinkBatchConfig>("on_full: block");
    EXPECT_EQ(only_block.on_full, OverflowPolicy::Block);
    EXPECT_EQ(only_block.sink_batch_rows, 1000u);
    EXPECT_EQ(only_block.sink_batch_interval_ms, 5000u);
    // Not set is kept apart from an explicit 0, which is read as the value 0 further down.
    EXPECT_FALSE(only_block.max_backlog_rows.has_value());

    EXPECT_EQ(yaml_value<SinkBatchConfig>("on_full: !block").on_full, OverflowPolicy::Block);
    // Null is accepted here because the field is optional; for sink_batch_rows it is an error, as
    // the cases below show.
    EXPECT_FALSE(yaml_value<SinkBatchConfig>("max_backlog_rows: ~").max_backlog_rows.has_value());
    EXPECT_EQ(yaml_value<SinkBatchConfig>("max_backlog_rows: 0").max_backlog_rows, 0u);
    // The output follows the order of the field list and includes the defaults of fields the YAML
    // left out.
    EXPECT_EQ(core::write_json_text(yaml_value<SinkBatchConfig>("max_backlog_rows: 7\non_full: block")),
              R"({"sink_batch_rows":1000,"sink_batch_interval_ms":5000,"max_backlog_rows":7,"on_full":"block"})");

    // Columns count from 1 and point at the value: "sink_batch_rows: " takes 17 characters, so its
    // value starts at column 18. Policy words are case-sensitive, so "Block" is refused. A
    // duplicate is reported at its second occurrence, without the field prefix.
    const ErrorCase cases[] = {
        {"sink_batch_rows: -1", "sink_batch_rows: invalid value: integer `-1`, expected u64 at line 1 column 18"},
        {"sink_batch_rows: 1000.5",
         "sink_batch_rows: invalid type: floating point `1000.5`, expected u64 at line 1 column 18"},
        {"sink_batch_rows: \"1000\"",
         "sink_batch_rows: invalid type: string \"1000\", expected u64 at line 1 column 18"},
        {"sink_batch_rows: ~", "sink_batch_rows: invalid type: null, expected u64 at line 1 column 18"},
        {"on_full: Block", "on_full: unknown variant `Block`, expected `evict_oldest` or `block` at line 1 column 10"},
        {"on_full: drop", "on_full: unknown variant `drop`, expected `evict_oldest` or `block` at line 1 column 10"},
        {"on_full: block\non_full: block", "duplicate field `on_full` at line 2 column 10"},
        {"5", "invalid type: integer `5`, expected struct SinkBatchConfig at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error<SinkBatchConfig>(c.yaml), c.message) << c.yaml;
}

}  // namespace
}  // namespace kelm::sinks
