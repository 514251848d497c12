// Shared by the trace and dead-letter store tests: a fresh pipeline_traces.db
// in a temporary directory opened with or without a master key, a second
// connection to look at the file from outside, and letters to park.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "flow/store/dead_letter_store.hpp"
#include "flow/store/trace_store.hpp"
#include "secrets/secrets_test_support.hpp"
#include "telemetry/telemetry_test_support.hpp"

namespace kelm::pipeline::store::testing {

using secrets::testing::key_from;
using secrets::testing::test_key;
using telemetry::testing::LogCapture;
using telemetry::testing::SideDb;

inline constexpr const char* kTraceLog = "kelm_loom::pipeline::trace";
inline constexpr const char* kDlqLog = "kelm_loom::pipeline::dlq";

class PipelineStoreFixture : public ::testing::Test {
protected:
    void SetUp() override { open(nullptr); }
    void TearDown() override { store_.reset(); }

    std::string path() const { return (dir_ / "pipeline_traces.db").string(); }

    void open(secrets::MasterKeyRef key, double rate = 1.0, BlockingRunner blocking = {}) {
        store_.reset();
        auto opened = TraceStore::open(path(), std::move(key), rate, std::move(blocking));
        ASSERT_TRUE(opened) << opened.error().chain();
        store_ = std::move(*opened);
    }
    TraceStore& traces() { return *store_; }
    DeadLetterStore letters() { return DeadLetterStore(store_); }
    SideDb side() { return SideDb(path()); }

    // Parks a letter inline and returns its id.
    std::int64_t park(const NewDeadLetter& letter) {
        DeadLetterWriteResult outcome = std::unexpected(DeadLetterWriteError{});
        letters().write(letter, [&](const DeadLetterWriteResult& r) { outcome = r; });
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message);
        return outcome.value_or(0);
    }

    // A holder of the connection that ends by an exception, mid-transaction.
    void fail_inside_a_holder() {
        try {
            auto held = store_->connection().lock().value();
            auto tx = held.begin().value();
            (void)held.exec("DELETE FROM pipeline_dead_letters");
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    }

    secrets::testing::TempDir dir_;
    std::shared_ptr<TraceStore> store_;
};

inline NewDeadLetter letter_of(std::string machine, nlohmann::json value = {{"n", 1}}) {
    NewDeadLetter letter;
    letter.source = "webhook";
    letter.machine_id = std::move(machine);
    letter.error = "node failed";
    letter.node_id = "map1";
    letter.pipeline = "webhook:orders";
    letter.value = std::move(value);
    letter.frame_ts = core::Instant{1772352902, 250000000};
    return letter;
}

inline const DeadLetterActor& operator_actor() {
    static const DeadLetterActor actor{"ann", "api"};
    return actor;
}

}  // namespace kelm::pipeline::store::testing
