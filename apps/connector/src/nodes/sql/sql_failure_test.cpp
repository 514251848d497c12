/*
 * Checks how a database failure is worded and whether it counts as transient, for errors with a
 * SQLSTATE, for the client's own errors and for messages holding a registered secret.
 */
#include "nodes/sql/sql_failure.hpp"

#include <gtest/gtest.h>

#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::nodes::sql {
namespace {

// 40002 and 57P02 are close neighbours of transient codes and must stay permanent, as classes 40
// and 57 are matched by whole code. "0" and "" are too short to have a class.
TEST(ClassifySqlError, ServerCodes) {
    const struct {
        const char* code;
        bool transient;
    } cases[] = {
        {"40001", true},  {"40P01", true},  {"57P01", true},  {"57P03", true},  {"08006", true},
        {"08000", true},  {"53300", true},  {"53100", true},  {"23505", false}, {"42601", false},
        {"57P02", false}, {"57014", false}, {"40002", false}, {"0", false},     {"", false},
    };
    for (const auto& c : cases) {
        const auto f = classify_sql_error("q", {.server = SqlClientError::Server{c.code, "boom"}});
        EXPECT_EQ(f.transient, c.transient) << c.code;
        EXPECT_EQ(f.message, std::string("sql node 'q': boom (SQLSTATE ") + c.code + ")");
    }
}

TEST(ClassifySqlError, ClientErrors) {
    EXPECT_EQ(classify_sql_error("q", {.text = "connection closed", .connection_closed = true}),
              (SqlFailure{"sql node 'q': connection closed", true}));
    EXPECT_EQ(classify_sql_error("q", {.text = "could not connect to server"}),
              (SqlFailure{"sql node 'q': could not connect to server", false}));
    EXPECT_EQ(classify_sql_error("q", {.text = "timeout expired"}),
              (SqlFailure{"sql node 'q': timeout expired", false}));
}

TEST(ClassifySqlError, MasksRegisteredSecrets) {
    secrets::register_secret_value("s3cr3t-pass");
    const auto server =
        classify_sql_error("q", {.server = SqlClientError::Server{"28P01", "password s3cr3t-pass rejected"}});
    const auto client = classify_sql_error("q", {.text = "bad s3cr3t-pass"});
    // Both messages are built by now, so the value can leave the registry; left there, it could be
    // masked in the messages of later tests.
    secrets::unregister_secret_value("s3cr3t-pass");
    EXPECT_EQ(server.message, "sql node 'q': password *** rejected (SQLSTATE 28P01)");
    EXPECT_FALSE(server.transient);
    EXPECT_EQ(client.message, "sql node 'q': bad ***");
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sql
