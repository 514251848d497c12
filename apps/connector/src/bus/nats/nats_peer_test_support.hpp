// A throw-away NATS server with JetStream for peer tests
// (scripts/peers/nats.sh), and small JetStream helpers the tests use to look
// at the server from outside.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "core/peer_script_test_support.hpp"

namespace kelm::bus::testing {

class NatsServer {
public:
    // `args` go to the server as they are (--user u --pass p, say).
    explicit NatsServer(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {script(), "start"});
        auto [rc, text] = core::test_support::run_script(args);
        if (rc == 0) env_ = core::test_support::key_values(text);
        // Only a missing nats-server skips its tests; one that did not come
        // up is a failure, not less coverage in silence.
        else if (rc != 77) ADD_FAILURE() << "nats.sh start failed with status " << rc << ": " << text;
    }
    ~NatsServer() {
        if (!dir().empty()) core::test_support::run_script({script(), "stop", dir()});
    }
    bool up() const { return !dir().empty(); }
    std::string url() const { return "nats://127.0.0.1:" + env_.at("NATS_PEER_PORT"); }
    // kill -9, keeping the store.
    void halt() { core::test_support::run_script({script(), "halt", dir()}); }
    void resume(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {script(), "resume", dir()});
        ASSERT_EQ(core::test_support::run_script(args).first, 0);
    }

private:
    static std::string script() { return core::test_support::peer_script("nats.sh").string(); }
    std::string dir() const {
        const auto it = env_.find("NATS_PEER_DIR");
        return it == env_.end() ? std::string() : it->second;
    }
    std::map<std::string, std::string> env_;
};

using core::test_support::wait_until;

// A plain connection of the test itself, with its JetStream context.
class JsProbe {
public:
    explicit JsProbe(const std::string& url) {
        EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
        if (nc_) EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
    }
    ~JsProbe() {
        if (js_) jsCtx_Destroy(js_);
        if (nc_) natsConnection_Destroy(nc_);
    }
    JsProbe(const JsProbe&) = delete;
    JsProbe& operator=(const JsProbe&) = delete;

    // Messages held by `stream`; -1 when it does not exist.
    long long stream_messages(const std::string& stream) {
        jsStreamInfo* info = nullptr;
        if (js_GetStreamInfo(&info, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) return -1;
        const auto n = static_cast<long long>(info->State.Msgs);
        jsStreamInfo_Destroy(info);
        return n;
    }
    std::vector<std::string> stream_subjects(const std::string& stream) {
        std::vector<std::string> out;
        jsStreamInfo* info = nullptr;
        if (js_GetStreamInfo(&info, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) return out;
        for (int i = 0; i < info->Config->SubjectsLen; ++i) out.emplace_back(info->Config->Subjects[i]);
        jsStreamInfo_Destroy(info);
        return out;
    }
    // `max_message_bytes` 0 leaves the stream's message size unlimited.
    void add_stream(const std::string& name, const std::string& subject, std::int32_t max_message_bytes = 0) {
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = name.c_str();
        if (max_message_bytes > 0) cfg.MaxMsgSize = max_message_bytes;
        const char* subjects[] = {subject.c_str()};
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        jsStreamInfo* info = nullptr;
        ASSERT_EQ(js_AddStream(&info, js_, &cfg, nullptr, nullptr), NATS_OK);
        jsStreamInfo_Destroy(info);
    }
    // Publishes and waits for the stream's acknowledgement.
    bool publish(const std::string& subject, const std::string& payload) {
        jsPubAck* ack = nullptr;
        const bool ok = js_Publish(&ack, js_, subject.c_str(), payload.data(), static_cast<int>(payload.size()),
                                   nullptr, nullptr) == NATS_OK;
        if (ack) jsPubAck_Destroy(ack);
        return ok;
    }
    // Messages of `consumer` delivered and not yet acknowledged, and those
    // not yet delivered; -1 each when the consumer does not exist.
    std::pair<long long, long long> consumer_backlog(const std::string& stream, const std::string& consumer) {
        jsConsumerInfo* info = nullptr;
        if (js_GetConsumerInfo(&info, js_, stream.c_str(), consumer.c_str(), nullptr, nullptr) != NATS_OK)
            return {-1, -1};
        std::pair<long long, long long> out{info->NumAckPending, static_cast<long long>(info->NumPending)};
        jsConsumerInfo_Destroy(info);
        return out;
    }
    jsCtx* js() const { return js_; }

private:
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
};

}  // namespace kelm::bus::testing
