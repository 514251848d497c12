/*
 * Resolves the key file's path, checks that it exists and parses its contents.
 * `instance_signing_key` chains the other two functions and runs them afresh on each call, which
 * is why a replaced key takes effect.
 */
#include "release/promotion/signing_key.hpp"

#include <fmt/format.h>

#include "core/signing_key.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"

namespace kelm::release::promotion {

std::filesystem::path promotion_key_path(const std::filesystem::path& data_dir,
                                         const std::optional<std::string>& key_file) {
    // Trimming comes before the join: a leading blank would make an absolute path look relative
    // and place it under the data directory.
    if (key_file && !core::is_blank(*key_file)) return data_dir / std::string(core::trim_unicode(*key_file));
    return data_dir / kDefaultKeyFile;
}

Result<core::KeyPair> load_promotion_signing_key(const std::filesystem::path& path) {
    const auto bytes = core::read_file_bytes(path.string());
    if (!bytes) return fail(fmt::format("cannot read the signing key {}: {}", path.string(), bytes.error().message));
    auto key = core::parse_signing_key(std::string_view(*bytes));
    if (!key) return fail(fmt::format("{}: {}", path.string(), key.error().message));
    return key;
}

Result<core::KeyPair> instance_signing_key(const std::filesystem::path& data_dir,
                                           const std::optional<std::string>& key_file) {
    const auto path = promotion_key_path(data_dir, key_file);
    // The `error_code` overloads report lookup failures as values, so a bad path does not throw
    // out of a function that returns a Result.
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(path, ec))
        return fail(fmt::format("no signing key at {}; create one with `kelm-loom promotion keygen`", path.string()));
    return load_promotion_signing_key(path);
}

}  // namespace kelm::release::promotion
