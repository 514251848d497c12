// Which log events the logs stream takes, and what it keeps of them.
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <gtest/gtest.h>

#include "secrets/secret_registry.hpp"
#include "siem/siem_log_sink.hpp"

namespace kelm::siem {
namespace {

// Collects what the sink emits in place of the process-wide exporter. The hooks capture `this`, so
// the object must stay put and outlive its loggers; `threshold` is read anew for each record.
struct Hooked {
    std::vector<SiemEvent> events;
    std::uint8_t threshold = 4;
    std::shared_ptr<spdlog::logger> logger(const std::string& target) {
        auto sink = make_siem_log_sink({[this](SiemEvent e) { events.push_back(std::move(e)); },
                                        [this] { return threshold; }});
        auto l = std::make_shared<spdlog::logger>(target, sink);
        // A new spdlog logger starts at info and would discard debug and trace records before the
        // sink sees them.
        l->set_level(spdlog::level::trace);
        return l;
    }
};

TEST(SiemLogHook, LevelsAtOrAboveTheThreshold) {
    struct Case {
        std::uint8_t threshold;
        spdlog::level::level_enum level;
        std::optional<std::uint8_t> severity;  // none: not exported
    };
    // Debug and trace both map to 7. Threshold 3 already refuses a warning, and 0 refuses even an
    // error.
    const Case cases[] = {
        {4, spdlog::level::warn, 4},   {4, spdlog::level::err, 3},  {4, spdlog::level::info, std::nullopt},
        {6, spdlog::level::info, 6},   {7, spdlog::level::debug, 7}, {7, spdlog::level::trace, 7},
        {3, spdlog::level::warn, std::nullopt}, {0, spdlog::level::err, std::nullopt},
    };
    for (const auto& c : cases) {
        Hooked h;
        h.threshold = c.threshold;
        h.logger("kelm_loom::pipeline")->log(c.level, "line");
        ASSERT_EQ(h.events.size(), c.severity ? 1u : 0u) << int(c.threshold) << " " << int(c.level);
        if (c.severity) EXPECT_EQ(h.events[0].severity, *c.severity);
    }
}

// The exclusion is by prefix, so the "::worker" child is left out as well, while a name one letter
// short of the prefix is kept.
TEST(SiemLogHook, LeavesOutTheExportsOwnTarget) {
    Hooked h;
    h.logger("kelm_loom::siem")->warn("SIEM sink 'x': dropped");
    h.logger("kelm_loom::siem::worker")->warn("x");
    h.logger("kelm_loom::sie")->warn("kept");
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].message, "kept");
}

TEST(SiemLogHook, DataAndRedactedMessage) {
    secrets::register_secret_value("pa55-w0rd-xyz");
    Hooked h;
    auto l = h.logger("kelm_loom::sinks::push");
    l->log(spdlog::source_loc{"push.cpp", 42, "f"}, spdlog::level::warn, "login with pa55-w0rd-xyz failed");
    l->warn("no source");
    // Redaction happened while logging, so the value can go now. Doing it before the assertions
    // keeps the process-wide registry clean even when the ASSERT below returns early.
    secrets::unregister_secret_value("pa55-w0rd-xyz");
    ASSERT_EQ(h.events.size(), 2u);
    EXPECT_EQ(h.events[0].stream, SiemStream::logs);
    EXPECT_EQ(h.events[0].message.find("pa55-w0rd-xyz"), std::string::npos) << h.events[0].message;
    EXPECT_TRUE(h.events[0].message.starts_with("login with ")) << h.events[0].message;
    EXPECT_EQ(h.events[0].data, (nlohmann::json{{"file", "push.cpp"}, {"line", 42}, {"target", "kelm_loom::sinks::push"}}));
    // The second call passed no source location, so only the target remains.
    EXPECT_EQ(h.events[1].data, (nlohmann::json{{"target", "kelm_loom::sinks::push"}}));
}

}  // namespace
}  // namespace kelm::siem
