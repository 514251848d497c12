// The service started for the built-in examples' end-to-end tests, and the
// steps a person takes to use an example: render it over the examples
// route, store what it ships (mock services, lookup tables, its app, saved
// and published) and deploy its flow.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "startup/startup_test_support.hpp"

namespace kelm::startup::test_support {

class BuiltinExamplesService : public ServiceProcessTest {
protected:
    static int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }

    // Status code and JSON body of one API answer.
    std::pair<int, nlohmann::json> call(const std::string& method, const std::string& path,
                                        const std::string& body = "") {
        const std::string answer = request(method, path, bearer(), body);
        const auto at = answer.find("\r\n\r\n");
        return {status_of(answer),
                at == std::string::npos ? nlohmann::json() : nlohmann::json::parse(answer.substr(at + 4), nullptr, false)};
    }

    // Secrets are stored sealed, so the service gets a master key.
    void start_service(const std::string& extra_config = "") {
        fs::create_directories(dir / "data");
        start({write_config(extra_config).string()}, {{"KELM_MASTER_KEY", "builtin-examples-test-master-key"}});
        ASSERT_TRUE(wait_for_output("HTTP server listening on", std::chrono::seconds(60)))
            << read_file(dir / "stderr");
    }

    // Renders the example with its defaults and the mock on, stores what it
    // ships and deploys the flow; the render answer's `rendered`.
    nlohmann::json use_example(const std::string& id, const nlohmann::json& values = nlohmann::json::object()) {
        const auto [status, answer] =
            call("POST", "/api/examples/" + id + "/render", nlohmann::json{{"values", values}, {"mock", true}}.dump());
        EXPECT_EQ(status, 200) << answer.dump();
        if (status != 200) return nlohmann::json::object();
        const nlohmann::json rendered = answer.at("rendered");
        for (const auto& [name, definition] : rendered.at("mocks").items()) {
            const auto stored = call("PUT", "/api/mocks/" + name, definition.dump());
            EXPECT_EQ(stored.first, 200) << name << ": " << stored.second.dump();
        }
        for (const auto& [name, table] : rendered.at("lookups").items()) {
            nlohmann::json definition = table;
            definition.erase("entries");
            const auto made = call("PUT", "/api/lookups/" + name, definition.dump());
            EXPECT_EQ(made.first, 200) << name << ": " << made.second.dump();
            const auto filled =
                call("POST", "/api/lookups/" + name + "/entries", nlohmann::json{{"entries", table.at("entries")}}.dump());
            EXPECT_EQ(filled.first, 200) << name << ": " << filled.second.dump();
        }
        if (rendered.contains("app") && rendered.at("app").is_object()) {
            const std::string app = rendered.at("app").at("id");
            const auto saved = call("PUT", "/api/apps/" + app, rendered.at("app").dump());
            EXPECT_EQ(saved.first, 200) << saved.second.dump();
            const auto published = call("POST", "/api/apps/" + app + "/publish", "{}");
            EXPECT_EQ(published.first, 200) << published.second.dump();
        }
        const auto deployed = call("PUT", "/api/flow", nlohmann::json{{"flow", rendered.at("flow")}}.dump());
        EXPECT_EQ(deployed.first, 200) << deployed.second.dump();
        return rendered;
    }

    // The calls the named mock service answered, oldest first.
    std::vector<nlohmann::json> mock_calls(const std::string& service) {
        const auto [status, answer] = call("GET", "/api/mocks/calls?service=" + service);
        EXPECT_EQ(status, 200) << answer.dump();
        std::vector<nlohmann::json> calls;
        if (status == 200)
            for (const auto& record : answer.at("calls")) calls.push_back(record);
        std::ranges::sort(calls, {}, [](const nlohmann::json& r) { return r.at("id").get<std::uint64_t>(); });
        return calls;
    }
};

}  // namespace kelm::startup::test_support
