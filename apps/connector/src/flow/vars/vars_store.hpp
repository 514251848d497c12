// The instance variables flows read as `${var:NAME}`: the configuration's
// `vars:` map, fixed while the process runs, shadowed by `vars.json` in the
// data directory, which the API and hand edits change without a restart.
// One store is the process-wide current one the flow engine resolves through.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/vars/vars_file.hpp"

namespace kelm::release::vars {

// Where a listed variable comes from: only the configuration, only
// vars.json, or vars.json overriding the configuration.
enum class VarSource : std::uint8_t { config, file, file_override };

// "config", "file" or "file_override".
std::string_view var_source_word(VarSource source);

struct VarEntry {
    std::string name;
    std::string value;
    bool editable = false;  // true for entries of vars.json
    VarSource source = VarSource::config;
    bool operator==(const VarEntry&) const = default;
};

class VarsError {
public:
    enum class Kind : std::uint8_t { invalid, defined_in_config, not_found, storage };

    // A bad name or value, with its reason.
    static VarsError invalid(std::string message) { return {Kind::invalid, std::move(message)}; }
    static VarsError defined_in_config() {
        return {Kind::defined_in_config, "this variable is defined in the config file (`vars:`): change it there"};
    }
    static VarsError not_found() { return {Kind::not_found, "no such variable"}; }
    // vars.json was not written, with the reason.
    static VarsError storage(std::string message) { return {Kind::storage, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    bool operator==(const VarsError&) const = default;

private:
    VarsError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

template <class T>
using VarsResult = std::expected<T, VarsError>;

class VarsStore {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A store of `<data_dir>/vars.json`; nothing is read before the first
    // use. `clock` is the monotonic clock of the once-a-second file check.
    VarsStore(const std::filesystem::path& data_dir, VarMap config_vars, Clock clock = std::chrono::steady_clock::now);
    // A store without a file (the offline tests): only the configuration's
    // variables; changes are refused.
    static std::shared_ptr<VarsStore> in_memory(VarMap config_vars);

    VarsStore(const VarsStore&) = delete;
    VarsStore& operator=(const VarsStore&) = delete;

    // vars.json's value, else the configuration's.
    std::optional<std::string> get(std::string_view name);
    // The configuration's value alone: what stays once vars.json lets go of
    // the name.
    std::optional<std::string> configured(std::string_view name) const;
    // Sets the name in vars.json; true when it replaced an entry there. A
    // name only the configuration defines is refused; its override in
    // vars.json may change.
    VarsResult<bool> set(std::string_view name, std::string_view value);
    // Takes the name out of vars.json, uncovering a configured value.
    VarsResult<void> remove(std::string_view name);
    // Every variable once, in byte order of the names.
    std::vector<VarEntry> list();
    // Writes `file_vars` as vars.json, keeping the previous content as its
    // backup.
    VarsResult<void> persist(const VarMap& file_vars) const;

    const std::optional<std::filesystem::path>& path() const { return path_; }

private:
    friend void load_vars_file(VarsStore& store, bool force);
    struct InMemory {};
    VarsStore(InMemory, VarMap config_vars);

    // Under mutex_.
    void refresh(bool force);
    void reload(bool was_loaded, std::optional<std::filesystem::file_time_type> previous_mtime);
    VarsResult<void> save(VarMap next);

    const std::optional<std::filesystem::path> path_;
    const VarMap config_vars_;
    const Clock clock_;

    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_check_;
    VarMap file_vars_;
    std::optional<std::filesystem::file_time_type> file_mtime_;
    bool loaded_ = false;
};

// Brings the store's copy of vars.json up to date: at most once a second
// when the file's modification time changed or it disappeared, or at once
// when forced. A file that does not read keeps the last good values and is
// logged once per change of the file.
void load_vars_file(VarsStore& store, bool force);

// The names of `names` that neither vars.json nor the configuration
// defines, in their order; every name without a store.
std::vector<std::string> missing_vars(const std::vector<std::string>& names, VarsStore* store);

// The process-wide current store; null while variables are not configured.
void set_current_vars(std::shared_ptr<VarsStore> store);
std::shared_ptr<VarsStore> current_vars();

}  // namespace kelm::release::vars
