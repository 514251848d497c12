#include "core/cli_data_dir.hpp"

#include <yaml-cpp/yaml.h>

#include "core/text.hpp"
#include "core/text_file.hpp"
#include "core/yaml_node.hpp"

namespace kelm::core {
namespace {

std::filesystem::path cli_working_dir(const std::filesystem::path& given) {
    if (!given.empty()) return given;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : cwd;
}

std::filesystem::path cli_absolute(const std::filesystem::path& working_dir, const std::filesystem::path& p) {
    return p.is_absolute() ? p : cli_working_dir(working_dir) / p;
}

}  // namespace

std::optional<YamlDoc> read_cli_config(const std::filesystem::path& path) {
    const auto text = read_file_bytes(path.string());
    if (!text) return std::nullopt;
    auto doc = parse_yaml_document(*text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

std::optional<std::string> yaml_plain_string(const YamlDoc& doc, std::string_view section, std::string_view key) {
    try {
        const auto node = yaml_entry_at(doc.root(), {section, key});
        if (!node) return std::nullopt;
        auto value = yaml_string(*node, doc.text().get(), 0);
        if (!value || is_blank(*value) || value->find("${") != std::string::npos) return std::nullopt;
        return value;
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
}

std::filesystem::path resolve_cli_data_dir(const std::optional<std::string>& explicit_dir,
                                           const std::optional<std::string>& config_path, const CliEnvLookup& env,
                                           const std::filesystem::path& working_dir) {
    if (explicit_dir && !is_blank(*explicit_dir)) return cli_absolute(working_dir, *explicit_dir);
    auto from_env = env ? env("KELM_DATA_DIR") : std::nullopt;
    if (from_env && is_valid_utf8(*from_env) && !is_blank(*from_env)) return cli_absolute(working_dir, *from_env);
    const std::filesystem::path config = config_path ? std::filesystem::path(*config_path) : "config.yaml";
    if (auto doc = read_cli_config(cli_absolute(working_dir, config))) {
        if (auto dir = yaml_plain_string(*doc, "connector", "data_dir")) return cli_absolute(working_dir, *dir);
    }
    std::filesystem::path parent = config.parent_path();
    if (parent.empty()) parent = ".";
    return cli_absolute(working_dir, parent);
}

}  // namespace kelm::core
