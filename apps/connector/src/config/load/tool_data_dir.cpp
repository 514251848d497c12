#include "config/load/tool_data_dir.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/load/app_config_load.hpp"
#include "config/load/check_config.hpp"
#include "config/load/state_dir.hpp"
#include "core/text.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_node.hpp"

namespace kelm::config {
namespace {

std::optional<YAML::Node> entry_of(const YAML::Node& map, std::string_view key) {
    if (!map.IsMap()) return std::nullopt;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->first.IsScalar() && it->first.Scalar() == key) return std::optional<YAML::Node>(it->second);
    }
    return std::nullopt;
}

// `connector.data_dir` as plain text, unsubstituted; nothing when the file
// does not read, or the value is no text or holds references.
std::optional<std::string> file_data_dir(const std::filesystem::path& config_path) {
    std::ifstream in(config_path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    auto doc = core::parse_yaml_document(text);
    if (!doc) return std::nullopt;
    const auto connector = entry_of(doc->root(), "connector");
    if (!connector) return std::nullopt;
    const auto node = entry_of(*connector, "data_dir");
    if (!node || !node->IsScalar()) return std::nullopt;
    auto typed = core::inspect_yaml(*node, doc->text().get(), -1);
    if (!typed || typed->kind != core::ValueKind::string) return std::nullopt;
    if (node->Scalar().find("${") != std::string::npos) return std::nullopt;
    return node->Scalar();
}

}  // namespace

std::filesystem::path resolve_cli_data_dir(const std::optional<std::string>& explicit_dir,
                                           const std::optional<std::filesystem::path>& config_path) {
    if (explicit_dir && !core::is_blank(*explicit_dir)) {
        std::error_code ec;
        auto abs = std::filesystem::absolute(*explicit_dir, ec);
        return ec ? std::filesystem::path(*explicit_dir) : abs;
    }
    const std::filesystem::path path = config_path.value_or("config.yaml");
    return resolve_state_dir(file_data_dir(path), path);
}

Result<ResolvedDataDir> resolve_data_dir(const DataDirArgs& args) {
    ResolvedDataDir out;
    if (args.config) {
        auto loaded = load_app_config(*args.config);
        if (!loaded) return fail(fmt::format("{}: {}", *args.config, load_error_line(loaded.error())));
        out.config = std::move(*loaded);
    }
    if (args.data_dir) {
        out.data_dir = *args.data_dir;
    } else if (out.config && out.config->connector.data_dir) {
        out.data_dir = *out.config->connector.data_dir;
    } else if (auto env = env_override("KELM_DATA_DIR")) {
        out.data_dir = *env;
    } else {
        out.data_dir = ".";
    }
    return out;
}

}  // namespace kelm::config
