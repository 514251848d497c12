// The sink name table (every accepted name of every family) and unknown
// names.
#include "flow/sinks/sink_kinds.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"

namespace kelm::sinks {
namespace {

// LogLines edits the sink list of whatever logger this returns, so capturing works only while the
// sink table warns through the logger of this same name.
std::shared_ptr<spdlog::logger> flow_log() {
    return core::module_logger("kelm_loom::pipeline");
}

// Collects the flow model's log lines while alive.
class LogLines {
public:
    // The capturing sink is added beside the logger's own sinks, which keep working. spdlog does
    // not lock this vector, so no other thread may log here while a LogLines is created or
    // destroyed.
    LogLines() : sink_(std::make_shared<Sink>()) { flow_log()->sinks().push_back(sink_); }
    // Compares pointers, so it takes out this object's sink alone; left in place, it would go on
    // collecting lines from later tests.
    ~LogLines() { std::erase(flow_log()->sinks(), sink_); }
    std::vector<std::string> lines() const { return sink_->lines; }

private:
    // base_sink calls sink_it_ with its mutex held, so adding a line needs no lock of its own.
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            auto level = spdlog::level::to_string_view(msg.level);
            // The message's views end with the call, hence the copies. The raw payload is taken,
            // not the formatted line, so expected texts carry no time or logger name.
            lines.push_back(std::string(level.data(), level.size()) + ": " +
                            std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

TEST(SinkKinds, EveryAliasSelectsItsFamily) {
    const std::pair<const char*, SinkKind> rows[] = {
        {"hub", SinkKind::hub},
        {"ws", SinkKind::hub},
        {"websocket", SinkKind::hub},
        {"push", SinkKind::push},
        {"http", SinkKind::push},
        {"webhook", SinkKind::push},
        {"nats", SinkKind::nats},
        {"jetstream", SinkKind::nats},
        {"mqtt", SinkKind::mqtt},
        {"storage", SinkKind::storage},
        {"sqlite", SinkKind::storage},
        {"db", SinkKind::storage},
        {"clickhouse", SinkKind::clickhouse},
        {"ch", SinkKind::clickhouse},
        {"postgres", SinkKind::postgres},
        {"postgresql", SinkKind::postgres},
        {"timescale", SinkKind::postgres},
        {"pg", SinkKind::postgres},
        // Compared trimmed and lower-cased.
        {"  WebSocket\t", SinkKind::hub},
        {"PG", SinkKind::postgres},
    };
    for (const auto& [name, kind] : rows) {
        EXPECT_EQ(sink_kind_of(name), kind) << name;
        // A list of one name must give exactly its family: comparing whole sets also fails an
        // alias that switches on a second one.
        const std::vector<std::string> one = {name};
        auto flags = sink_kind_flags(one);
        SinkKinds expected;
        expected.set(kind);
        EXPECT_EQ(flags, expected) << name;
    }
}

TEST(SinkKinds, FamiliesCombineAndUnknownNamesAreLoggedAndSkipped) {
    LogLines log;
    // Mixed case and padding are deliberate: the warnings below must show the normalised names,
    // 'kafka' and 's3'.
    const std::vector<std::string> names = {"nats", "Kafka", "ch", "hub", " S3 "};
    auto flags = sink_kind_flags(names);
    EXPECT_TRUE(flags.has(SinkKind::nats) && flags.has(SinkKind::clickhouse) && flags.has(SinkKind::hub));
    EXPECT_FALSE(flags.has(SinkKind::push) || flags.has(SinkKind::mqtt) || flags.has(SinkKind::storage) ||
                 flags.has(SinkKind::postgres));
    // "hub" is listed last yet comes first: the order is that of the families, not of the input.
    EXPECT_EQ(flags.first(), SinkKind::hub);
    // Comparing the whole list also proves that the three known names log nothing and that
    // warnings follow input order.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "warning: Unknown sink 'kafka' (expected hub/push/nats/mqtt/storage/clickhouse/postgres)",
                  "warning: Unknown sink 's3' (expected hub/push/nats/mqtt/storage/clickhouse/postgres)"}));
    EXPECT_TRUE(sink_kind_flags({}).empty());
    EXPECT_FALSE(SinkKinds{}.first());
}

TEST(SinkKinds, WordsInFamilyOrder) {
    const char* words[] = {"hub", "push", "nats", "mqtt", "storage", "clickhouse", "postgres"};
    // The cast ties each word to its enumerator's number, hub 0 to postgres 6, so reordering the
    // enum fails here.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(sink_kind_word(static_cast<SinkKind>(i)), words[i]);
}

TEST(SinkKinds, TargetKindsNameTheFamiliesInFamilyOrder) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> words;
    };
    // Aliases of one family collapse into one word: the eight names of the third case give seven
    // words, as "pg" and "timescale" are both postgres.
    const Case cases[] = {
        {{"Push ", "HTTP"}, {"push"}},
        {{"storage", "clickhouse", "hub"}, {"hub", "storage", "clickhouse"}},
        {{"pg", "timescale", "ws", "jetstream", "mqtt", "db", "webhook", "ch"},
         {"hub", "push", "nats", "mqtt", "storage", "clickhouse", "postgres"}},
        {{}, {}},
    };
    // The name counts 2, 3, 8 and 0 differ, so the printed size tells which case failed.
    for (const auto& c : cases) EXPECT_EQ(sink_target_kind(sink_kind_flags(c.names)), c.words) << c.names.size();
}

}  // namespace
}  // namespace kelm::sinks
