#include "config/load/app_config_load.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/load/app_config_validate.hpp"
#include "config/load/config_refs.hpp"
#include "config/load/load_steps.hpp"
#include "config/load/secret_store_setup.hpp"
#include "config/load/state_dir.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_node.hpp"
#include "core/yaml_source.hpp"
#include "privacy/masking.hpp"
#include "secrets/master_key.hpp"
#include "secrets/secret_providers.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::config {
namespace {

Result<std::string> read_config_text(const std::filesystem::path& path) {
    const auto failed = [&](std::string cause) {
        Error error(fmt::format(
            "Failed to read config file '{}' (pass the path as the first argument; see config.example.yaml)",
            path.string()));
        error.caused_by(std::move(cause));
        return fail(std::move(error));
    };
    auto text = core::read_file_bytes(path.string());
    if (!text) return failed(std::move(text.error().message));
    if (!core::is_valid_utf8(*text)) return failed("stream did not contain valid UTF-8");
    return text;
}

bool is_absent(const YAML::Node& node) {
    return !node.IsDefined() || node.IsNull();
}

Result<secrets::SecretsConfig> read_secrets(const std::optional<YAML::Node>& node,
                                            const std::shared_ptr<const core::YamlText>& text) {
    if (!node || is_absent(*node)) return secrets::SecretsConfig{};
    core::YamlSource src(*node, text);
    auto secrets = core::read<secrets::SecretsConfig>(src);
    if (!secrets) {
        Error error("secrets");
        error.caused_by(secrets.error().with_path());
        return fail(std::move(error));
    }
    return secrets;
}

// Everything up to and including the masks and overrides; the caller scrubs
// whatever error comes out.
Result<LoadedConfig> load_unscrubbed(const std::filesystem::path& path) {
    auto text = read_config_text(path);
    if (!text) return fail(std::move(text.error()));

    // The provider settings come first, from a tree of their own, because
    // every other reference may need the providers they configure.
    auto first = core::parse_yaml_document(*text);
    if (!first) return fail(std::move(first.error()));
    const YAML::Node& first_root = first->root();
    const std::optional<YAML::Node> data_dir_node = core::yaml_entry_at(first_root, {"connector", "data_dir"});
    const std::optional<YAML::Node> secrets_node = core::yaml_entry(first_root, "secrets");
    const SecretResolver refuse = [](std::string_view body) { return secrets::refuse_secret_ref(body); };
    if (data_dir_node) {
        if (auto r = substitute_config_refs(*data_dir_node, refuse, "connector.data_dir"); !r) return fail(r.error());
    }
    if (secrets_node) {
        if (auto r = substitute_config_refs(*secrets_node, refuse, "secrets"); !r) return fail(r.error());
    }
    auto secrets = read_secrets(secrets_node, first->text());
    if (!secrets) return fail(std::move(secrets.error()));
    const std::filesystem::path state_dir = resolve_state_dir(
        data_dir_node ? core::yaml_string(*data_dir_node, first->text().get(), -1) : std::nullopt, path);

    auto master_key = secrets::MasterKey::read_env();
    if (!master_key) return fail(std::move(master_key.error()));
    auto built = build_secret_store(*secrets, state_dir, *master_key);
    if (!built) return fail(std::move(built.error()));
    secrets::ProvidersRef store = std::move(*built);
    // Unchanged settings resolve through the installed set, so that a
    // reload or a discovery read keeps its Vault cache and login and the
    // set's masks, rather than logging in afresh with a throw-away one.
    if (auto installed = secrets::current_secret_providers();
        installed && installed->fingerprint() == store->fingerprint())
        store = std::move(installed);

    auto second = core::parse_yaml_document(*text);
    if (!second) return fail(std::move(second.error()));
    const SecretResolver resolve_secret = [&store](std::string_view body) -> Result<std::string> {
        auto value = secrets::resolve_config_secret_ref(*store, body);
        // Whatever the configuration pulls from a provider is masked
        // wherever it could be shown later, errors of this load included.
        // Held under a holder of its own as well, one per value and never
        // released: a local secret replaced or deleted through the API ends
        // the store's plain registration of its old value, which the running
        // service may still send (a reload applies only part of what it
        // reads, and a discovery read applies nothing).
        if (value) {
            secrets::register_secret_value(*value);
            secrets::hold_secret_value("config:" + std::string(body) + "\n" + *value, *value);
        }
        return value;
    };
    if (auto r = substitute_config_refs(second->root(), resolve_secret, ""); !r) return fail(r.error());

    YAML::Node& root = second->root();
    if (root.IsMap() && root.Tag() != "?") root.SetTag("?");
    core::YamlSource top(*second);
    auto config = config_from_yaml_value(top);
    if (!config) return fail(std::move(config.error()));

    migrate_legacy_transform_script(*config);
    if (config->connector.health_check_port == 0) config->connector.health_check_port = connector::kDefaultApiPort;
    if (auto r = normalise_backfill_window(config->connector); !r) return fail(std::move(r.error()));
    if (auto r = validate_app_config(*config); !r) return fail(std::move(r.error()));
    config->connector.data_dir = path_text_lossy(state_dir);

    auto rules = privacy::build_privacy_rules(config->privacy);
    if (!rules) return fail(std::move(rules.error()));

    apply_env_overrides(config->connector);
    return LoadedConfig{std::move(*config), store, std::move(*rules)};
}

Error scrubbed(Error error) {
    error.message = secrets::scrub_secrets(error.message);
    error.path = secrets::scrub_secrets(error.path);
    for (auto& cause : error.causes) cause = secrets::scrub_secrets(cause);
    return error;
}

}  // namespace

Result<LoadedConfig> read_app_config(const std::filesystem::path& path) {
    auto loaded = load_unscrubbed(path);
    if (!loaded) return fail(scrubbed(std::move(loaded.error())));
    return loaded;
}

void install_loaded_config(const LoadedConfig& loaded) {
    secrets::install_secret_providers(loaded.providers);
    privacy::set_privacy_rules(loaded.privacy_rules);
}

Result<AppConfig> load_app_config(const std::filesystem::path& path) {
    auto loaded = read_app_config(path);
    if (!loaded) return fail(std::move(loaded.error()));
    install_loaded_config(*loaded);
    return std::move(loaded->config);
}

}  // namespace kelm::config
