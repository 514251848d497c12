// What the app store's tests share: a data directory of their own, a clock
// they move, and the smallest definition that passes the checks.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/store/apps_file.hpp"
#include "test_support/scratch_dir.hpp"

namespace kelm::apps::testing {

class DataDir : public kelm::test_support::ScratchDir {
public:
    DataDir() : ScratchDir("apps-test") {}
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Starts at 1000 ms; each `tick` moves it on.
struct TestClock {
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1000);
    AppsFile::Clock clock() const {
        return [now = now] { return now->load(); };
    }
    std::int64_t tick(std::int64_t by = 1000) { return now->fetch_add(by) + by; }
};

inline nlohmann::json valid_app(const std::string& id, const std::string& title = "Demo",
                                const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json app = {
        {"id", id},
        {"title", title},
        {"pages",
         nlohmann::json::array({{{"id", "home"}, {"title", "Home"}, {"components", nlohmann::json::array()}}})}};
    app.update(extra);
    return app;
}

// A definition with one error: a page without its required title.
inline nlohmann::json broken_app(const std::string& id) {
    return {{"id", id}, {"title", "Broken"}, {"pages", nlohmann::json::array({{{"id", "home"}}})}};
}

}  // namespace kelm::apps::testing
