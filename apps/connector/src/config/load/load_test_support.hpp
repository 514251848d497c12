// Test helpers of configuration loading: a temporary directory removed
// afterwards, environment variables set for one test and restored, a
// capture of the lines the configuration logger writes; and for validation,
// each configuration built as a small valid base plus one YAML override
// merged into it, so every case shows only what it changes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "config/app_config.hpp"
#include "config/load/app_config_validate.hpp"
#include "core/yaml_record.hpp"
#include "test_support/scratch_dir.hpp"

namespace kelm::config::load_testing {

class TempDir : public kelm::test_support::ScratchDir {
public:
    TempDir() : ScratchDir("load") {}

    std::filesystem::path write(const std::string& name, std::string_view content) const {
        const auto file = path() / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
};

// Sets (or, with nullopt, unsets) variables; the destructor puts back what
// was there before.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) set(name, value);
    }
    ~EnvGuard() {
        for (const auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A file's whole content, or "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the "kelm_loom::config" logger with one writing into a string for
// the life of the object.
class LogCapture {
public:
    LogCapture() {
        spdlog::drop("kelm_loom::config");
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("kelm_loom::config", sink);
        logger->set_level(spdlog::level::info);
        spdlog::register_logger(logger);
    }
    ~LogCapture() { spdlog::drop("kelm_loom::config"); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

}  // namespace kelm::config::load_testing

namespace kelm::config::validate_testing {

// Nothing but what a configuration must have to pass.
inline constexpr std::string_view kBase = "connector:\n  name: base\n";

// Mappings merge key by key; any other value of `over` replaces.
inline void merge_into(YAML::Node base, const YAML::Node& over) {
    for (const auto& entry : over) {
        const auto key = entry.first.as<std::string>();
        if (base[key] && base[key].IsMap() && entry.second.IsMap()) {
            merge_into(base[key], entry.second);
        } else {
            base[key] = YAML::Clone(entry.second);
        }
    }
}

inline std::string merged_text(std::string_view base, std::string_view over) {
    YAML::Node root = YAML::Load(std::string(base));
    const YAML::Node extra = YAML::Load(std::string(over));
    if (extra.IsMap()) merge_into(root, extra);
    YAML::Emitter out;
    out << root;
    return out.c_str();
}

inline Result<AppConfig> read_config(std::string_view yaml) {
    auto src = core::open_yaml_text(yaml);
    if (!src) return fail(std::move(src.error()));
    return config_from_yaml_value(**src);
}

// "<passes>", the validation message, or the reading error marked as such.
inline std::string outcome(std::string_view over, std::string_view base = kBase) {
    // Re-emitting would drop quotes ("7" becomes 7), so a whole file is read as
    // written.
    const std::string text = over == "{}" ? std::string(base) : merged_text(base, over);
    auto config = read_config(text);
    if (!config) return "<does not read> " + config.error().with_path() + "\n" + text;
    auto r = validate_app_config(*config);
    return r ? std::string("<passes>") : r.error().message;
}

}  // namespace kelm::config::validate_testing

namespace kelm::config::validate_testing {

struct Row {
    std::string_view what;
    std::string_view over;      // YAML merged into the base
    std::string_view expected;  // "<passes>" or the exact message
};

template <std::size_t N>
void expect_rows(const Row (&rows)[N], std::string_view base = kBase) {
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(row.over, base), row.expected) << row.what << "\n" << row.over;
    }
}

}  // namespace kelm::config::validate_testing
