// Shared by the insight tests: the HTTP peer's alert stand-ins and the SMTP
// peer (scripts/peers/), their recorded requests and mails, and alerts
// with a fixed time.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/alert.hpp"
#include "core/json_writer.hpp"
#include "core/peer_script_test_support.hpp"
#include "net/http_client.hpp"

namespace kelm::insight::testing_support {

// 2023-11-14T22:13:20Z and a fraction that no channel shows.
inline core::Alert fixed_alert(std::string severity, std::string title, std::string message) {
    // The kind is the same for every alert made here; tests vary just the severity, title and
    // message.
    auto alert = core::Alert::make(std::move(severity), "queue_high", std::move(title), std::move(message));
    // Set after make so that expected texts can contain a literal time.
    alert.time = core::Instant{1'700'000'000, 250'000'000};
    return alert;
}

// The HTTP peer started once per test program.
class HttpPeer {
public:
    // The static local is built on the first call, which starts the script, and destroyed at
    // program exit, which stops it. Tests in one program therefore share its state and need
    // reset() to begin from a known one.
    static HttpPeer& shared() {
        static HttpPeer peer;
        return peer;
    }
    // Status 77 means skipped and 0 means started. Any other status makes both this and started()
    // false, which a test has to treat as a failure rather than a skip.
    bool skipped() const { return start_.status == 77; }
    bool started() const { return start_.status == 0; }
    const std::string& url() const { return url_; }

    // What the stand-in of `route` answers from now on.
    void control(const nlohmann::json& settings) const {
        post(url_ + "/_control/alerts", core::to_json_text(settings));
    }
    // Every route answers 200 again and the record is empty.
    void reset() const {
        // Two calls are needed because the answers and the recorded requests are cleared through
        // different routes.
        control({{"reset", true}});
        post(url_ + "/_reset", "{}");
    }
    std::vector<nlohmann::json> requests() const {
        const auto outcome = client_->send({"GET", url_ + "/_requests", {}, std::nullopt});
        // A function that returns a value cannot use ASSERT, so a lost answer is recorded as a
        // failure and an empty list goes back to the caller.
        EXPECT_TRUE(outcome.response) << outcome.detail;
        if (!outcome.response) return {};
        return nlohmann::json::parse(outcome.response->body).get<std::vector<nlohmann::json>>();
    }
    ~HttpPeer() { core::test_support::stop_peer_script("http.sh", start_.env["HTTP_PEER_DIR"]); }

private:
    HttpPeer() : start_(core::test_support::start_peer_script("http.sh")) {
        url_ = start_.env["HTTP_PEER_URL"];
        auto options = net::client_builder();
        // Bounds each request, so a peer that hangs fails the test after ten seconds instead of
        // stalling it.
        options.request_timeout = std::chrono::seconds(10);
        client_ = *net::HttpClient::build(options);
    }
    void post(const std::string& url, std::string body) const {
        const auto outcome = client_->send({"POST", url, {{"Content-Type", "application/json"}}, std::move(body)});
        // ASSERT leaves this function but not the test that called it: the test is marked failed
        // and its body runs on.
        ASSERT_TRUE(outcome.response) << outcome.detail;
        EXPECT_EQ(outcome.response->status, 200) << outcome.response->body;
    }
    core::test_support::PeerStart start_;
    std::string url_;
    net::HttpClientRef client_;
};

// The SMTP peer started once per test program.
class SmtpPeer {
public:
    static SmtpPeer& shared() {
        static SmtpPeer peer;
        return peer;
    }
    bool skipped() const { return start_.status == 77; }
    bool started() const { return start_.status == 0; }
    // Takes the middle of the variable's name: "X" reads SMTP_PEER_X_PORT from what the script
    // reported. A name the script did not report throws, so check started() first.
    std::uint16_t port(const char* which) const {
        return static_cast<std::uint16_t>(std::stoi(start_.env.at(std::string("SMTP_PEER_") + which + "_PORT")));
    }
    // Reads the whole file; one that cannot be opened gives an empty string, not an error.
    std::string ca_pem() const {
        std::ifstream in(start_.env.at("SMTP_PEER_CA_FILE"));
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Opening with trunc is what empties the file. Without this call a test would also see mails
    // left by earlier tests, as the peer is shared.
    void forget_mails() const { std::ofstream(mails_path(), std::ios::trunc).flush(); }
    // The file holds one JSON document per line. Blank lines are skipped, and a missing file gives
    // an empty list.
    std::vector<nlohmann::json> mails() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(mails_path());
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    ~SmtpPeer() { core::test_support::stop_peer_script("smtp.sh", start_.env["SMTP_PEER_DIR"]); }

private:
    SmtpPeer() : start_(core::test_support::start_peer_script("smtp.sh")) {}
    std::string mails_path() const { return start_.env.at("SMTP_PEER_DIR") + "/mails.jsonl"; }
    core::test_support::PeerStart start_;
};

}  // namespace kelm::insight::testing_support
