// Checks of the release settings: the environment's name and colour, kept
// versions and instance variables, promotion sources and targets, git
// export, and package trust.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "config/load/validate_steps.hpp"
#include "core/text.hpp"
#include "net/url_check.hpp"
#include "packages/public_key.hpp"
#include "flow/model/id_rule.hpp"
#include "release/public_key.hpp"
#include "flow/vars/var_value.hpp"

namespace kelm::config::validation {
namespace {

// Checks the settings that decide what a release is called, who may approve or supply it and where
// it goes. The small character tests at the top are written out for ASCII, so the result does not
// depend on the locale; the public checks combine them with the key, URL and variable parsers of
// other modules. Each check stops at its first error. Parser errors are passed on behind the name
// of the setting, so the order of the tests in a loop decides which message a faulty entry gets.
bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_environment_name(std::string_view name) {
    // The empty case needs its own test, since all_of is true for an empty range. size() counts
    // bytes, which equals characters for any name that passes the next test.
    if (name.empty() || name.size() > 32) return false;
    return std::ranges::all_of(
        name, [](char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; });
}

// Tests the form only: '#' with 3, 4, 6 or 8 hex digits, or 1 to 20 ASCII letters. '#1e88e5' has
// six digits and passes, '#12345' has five and fails, and any short word of letters counts as a
// colour name.
bool is_colour(std::string_view colour) {
    if (colour.starts_with('#')) {
        const auto digits = colour.substr(1);
        const auto n = digits.size();
        return (n == 3 || n == 4 || n == 6 || n == 8) && std::ranges::all_of(digits, is_ascii_hex);
    }
    return !colour.empty() && colour.size() <= 20 && std::ranges::all_of(colour, is_ascii_alpha);
}

bool is_publisher_id(std::string_view id) {
    if (id.empty() || id.size() > 40) return false;
    return std::ranges::all_of(
        id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; });
}

// The publisher whose key is built into the program; configuration may not
// shadow it.
constexpr std::string_view kEmbeddedPublisherId = "kelmco-1";

}  // namespace

Result<void> check_environment(const AppConfig& c) {
    if (!c.environment) return {};
    const auto& e = *c.environment;
    if (!is_environment_name(e.name)) {
        return fail("environment.name must be 1-32 characters: letters, digits, '-' and '_' (e.g. dev, staging, prod)");
    }
    // Blanks around the colour are ignored for the test but stay in the configuration and in the
    // message.
    if (e.color && !is_colour(core::trim_unicode(*e.color))) {
        return fail(fmt::format("environment.color '{}' must be a #hex colour or a plain colour name", *e.color));
    }
    return {};
}

Result<void> check_versions_and_vars(const AppConfig& c) {
    // An absent value means that every version is kept, so 0 is refused rather than read as "no
    // limit".
    if (c.versions.keep && *c.versions.keep == 0) {
        return fail("versions.keep must be >= 1 (omit it to keep every version)");
    }
    for (const auto& [name, value] : c.vars) {
        if (!pipeline::model::is_valid_id(name)) {
            return fail(fmt::format(
                "vars.{}: a variable name is a letter or '_' followed by letters, digits, '_', '.' or '-' (at most 64)",
                name));
        }
        if (auto r = release::vars::check_var_value(value); !r) {
            return fail(fmt::format("vars.{}: {}", name, r.error().message));
        }
    }
    return {};
}

Result<void> check_promotion(const AppConfig& c) {
    const auto& p = c.promotion;
    // Trimmed and lowered, so ' Editor ' is accepted; an empty role is not, and there is no
    // default at this point.
    const std::string role = core::ascii_lower(core::trim_unicode(p.approver_role));
    if (role != "admin" && role != "editor") return fail("promotion.approver_role must be admin or editor");
    // The views point into `c`, which outlives the set. Names are compared as written, so 'a' and
    // ' a' are two sources.
    std::set<std::string_view> sources;
    for (const auto& s : p.trusted_sources) {
        if (core::is_blank(s.name)) return fail("promotion.trusted_sources[].name is required");
        if (!sources.insert(s.name).second) {
            return fail(fmt::format("promotion.trusted_sources: duplicate source '{}'", s.name));
        }
        // Decoded only to see whether it can be; the key itself is dropped. A duplicate name is
        // reported before a bad key.
        if (auto key = release::decode_public_key(s.public_key); !key) {
            return fail(fmt::format("promotion.trusted_sources['{}'].public_key: {}", s.name, key.error().message));
        }
    }
    std::set<std::string_view> targets;
    for (const auto& t : p.targets) {
        if (core::is_blank(t.name)) return fail("promotion.targets[].name is required");
        if (!targets.insert(t.name).second)
            return fail(fmt::format("promotion.targets: duplicate target '{}'", t.name));
        if (!t.url.starts_with("http://") && !t.url.starts_with("https://")) {
            return fail(fmt::format("promotion.targets['{}'].url must start with http:// or https://", t.name));
        }
    }
    return {};
}

Result<void> check_git(const AppConfig& c) {
    if (c.git.auto_commit && (!c.git.repo || core::is_blank(*c.git.repo))) {
        return fail("git.auto_commit needs git.repo (a local repository path)");
    }
    return {};
}

Result<void> check_packages(const AppConfig& c) {
    const auto& p = c.packages;
    // A catalogue URL of blanks counts as not set.
    if (!core::is_blank(p.catalogue_url)) {
        auto url = net::parse_absolute_url(core::trim_unicode(p.catalogue_url));
        if (!url) return fail(fmt::format("packages.catalogue_url: {}", url.error().message));
        if (url->scheme != "http" && url->scheme != "https") {
            return fail("packages.catalogue_url must be an http(s) URL");
        }
    }
    std::set<std::string_view> ids;
    for (const auto& t : p.trusted_publishers) {
        if (!is_publisher_id(t.id)) {
            return fail(fmt::format(
                "packages.trusted_publishers: id '{}' must be 1-40 characters of a-z, 0-9, '-' or '_'", t.id));
        }
        // Comes after the character rule, which has already refused capitals, so an exact
        // comparison is enough. It comes before the key is parsed, so this id is refused whatever
        // key stands beside it.
        if (t.id == kEmbeddedPublisherId) {
            return fail(fmt::format("packages.trusted_publishers: id '{}' is the embedded KelmCo key", t.id));
        }
        if (!ids.insert(t.id).second) return fail(fmt::format("packages.trusted_publishers: duplicate id '{}'", t.id));
        if (auto key = packages::parse_public_key(t.public_key); !key) {
            return fail(fmt::format("packages.trusted_publishers '{}': public_key {}", t.id, key.error().message));
        }
    }
    return {};
}

}  // namespace kelm::config::validation
