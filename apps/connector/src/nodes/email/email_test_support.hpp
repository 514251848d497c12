// Shared by the email node's tests: an outbound environment admitting the
// loopback host, a node built from JSON settings, and one record run to its
// outcome.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"
#include "nodes/email/email_node.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/frame.hpp"

namespace kelm::pipeline::nodes::email::testing_support {

// The one environment variable name that loopback_env() lists. A test that needs others passes its
// own env to make_node.
inline constexpr const char* kPasswordVariable = "KELM_TEST_SMTP_PASSWORD";

// Each call builds a new HttpEnv, so a test may change the one it gets without touching another's.
// The listed host is the same text that make_node puts in smtp.host, so the two have to change
// together.
inline std::shared_ptr<node_env::HttpEnv> loopback_env() {
    auto env = std::make_shared<node_env::HttpEnv>();
    env->host_allowlist = {"127.0.0.1"};
    env->env_names = {kPasswordVariable};
    return env;
}

// The settings on top of a minimal valid node sending to 127.0.0.1.
inline EmailNode make_node(const nlohmann::json& overrides,
                           std::shared_ptr<const node_env::HttpEnv> env = loopback_env()) {
    // Overrides replace whole top-level keys and are not merged into nested objects: {"smtp":
    // {"port": 26}} drops the default host and security too, so a test that changes one smtp
    // setting has to give the full object.
    nlohmann::json settings{{"id", "mail"},
                            {"smtp", {{"host", "127.0.0.1"}, {"security", "none"}, {"port", 2525}}},
                            {"from", "Plant <plant@example.com>"},
                            {"to", "ops@example.com"},
                            {"subject", "Report"},
                            {"body", "Hello"}};
    for (const auto& [key, value] : overrides.items()) {
        // A null takes the key out, which is how a test leaves a default setting away. A JSON null
        // can therefore not reach the settings reader as a value through the overrides.
        if (value.is_null())
            settings.erase(key);
        else
            settings[key] = value;
    }
    auto spec = core::read_json_value<EmailNodeSpec>(settings);
    // An unreadable spec is recorded but does not stop the test: a node is still built, from a
    // default spec. Read this failure first, as later ones in the same test may only follow from
    // it.
    EXPECT_TRUE(spec) << settings.dump() << ": " << (spec ? "" : spec.error().with_path());
    auto security = parse_smtp_security(spec ? spec->smtp.security : std::nullopt, "email node 'mail'");
    return EmailNode(spec ? *spec : EmailNodeSpec{}, security ? *security : SmtpSecurity::starttls, std::move(env));
}

// What one run left behind. run_node moves the continuing frame out of outcome, but the variant
// keeps its alternative, so ok() still holds; read the record from frame, not from outcome.
struct Ran {
    records::NodeOutcome outcome;
    std::optional<records::Frame> frame;  // the frame that continued

    bool ok() const { return std::holds_alternative<records::outcome::Continue>(outcome); }
    bool final() const { return std::holds_alternative<records::outcome::Fail>(outcome); }
    bool retryable() const { return std::holds_alternative<records::outcome::Retry>(outcome); }
    std::string message() const {
        if (const auto* f = std::get_if<records::outcome::Fail>(&outcome)) return f->message;
        if (const auto* r = std::get_if<records::outcome::Retry>(&outcome)) return r->message;
        return {};
    }
    // JSON null when no frame continued, which covers Fail, Retry and a Continue without frames.
    nlohmann::json record() const { return frame ? frame->value.get() : nlohmann::json(); }
    // The trace travels with its owner: in the frame when the record continued, in the outcome
    // when it failed. A missing trace, an empty one and a last entry without a message all give an
    // empty string.
    std::string last_trace() const {
        if (frame) return frame->trace.empty() ? "" : frame->trace.back().message.value_or("");
        const std::vector<records::TraceEntry>* trace = nullptr;
        if (const auto* f = std::get_if<records::outcome::Fail>(&outcome)) trace = &f->trace;
        if (const auto* r = std::get_if<records::outcome::Retry>(&outcome)) trace = &r->trace;
        return trace == nullptr || trace->empty() ? "" : trace->back().message.value_or("");
    }
};

// Runs the node on `record`; with `recorder` it is a dry run.
inline Ran run_node(const EmailNode& node, nlohmann::json record, records::TestRecorder* recorder = nullptr) {
    boost::asio::io_context io;
    records::StepContext ctx;
    ctx.recorder = recorder;
    std::optional<records::NodeOutcome> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            out = co_await node.process(records::Frame::make(std::move(record), "test", "m1"), ctx);
        },
        boost::asio::detached);
    // The coroutine holds references to ctx, out and record, which is sound because run() blocks
    // here until no work is left.
    io.run();
    Ran ran{std::move(*out), std::nullopt};
    // Points into ran.outcome, as out has been moved from by now. Only the first frame is kept; a
    // test of several frames has to look at outcome.
    if (auto* c = std::get_if<records::outcome::Continue>(&ran.outcome); c && !c->frames.empty())
        ran.frame = std::move(c->frames.front());
    return ran;
}

}  // namespace kelm::pipeline::nodes::email::testing_support
