/*
 * Checks the joined text for plain messages and for reading errors with and without a path.
 */
#include "flow/model/source_label.hpp"

#include <gtest/gtest.h>

namespace kelm::pipeline::model {
namespace {

TEST(SourceLabel, PutsTheLabelBeforeTheError) {
    EXPECT_EQ(format_source_label("imap source 'inbox'", "missing field `host`"),
              "imap source 'inbox': missing field `host`");
    // The separator stays even when both parts are empty.
    EXPECT_EQ(format_source_label("", ""), ": ");
}

TEST(SourceLabel, WritesAReadingErrorWithItsPath) {
    Error with_path("invalid type: integer `1`, expected a string");
    // The path is a separate member, and must appear between the label and the message.
    with_path.path = "csv.delimiter";
    EXPECT_EQ(format_source_error("sftp source 'drop'", with_path),
              "sftp source 'drop': csv.delimiter: invalid type: integer `1`, expected a string");
    // With no path set, no extra colon may appear.
    EXPECT_EQ(format_source_error("sftp source 'drop'", Error("missing field `host`")),
              "sftp source 'drop': missing field `host`");
}

}  // namespace
}  // namespace kelm::pipeline::model
