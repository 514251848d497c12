// The pieces of the `auth` block's compile-time check that other settings
// share: the reference scanner, the environment-name rule, the URL rule of
// token and login endpoints and the login method.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace kelm::pipeline::http_auth {

// The methods an outbound call may use.
enum class HttpMethod : std::uint8_t { get, post, put, patch, del };

// "GET", "POST", "PUT", "PATCH", "DELETE".
std::string_view http_method_name(HttpMethod method);

// The inner text of every complete `${...}` reference of `text`, leftmost
// first (the text between "${" and the next "}").
std::vector<std::string_view> setting_refs_in(std::string_view text);

// A non-empty run of A-Z, 0-9 and '_': the names environment references may use.
bool is_env_name(std::string_view name);

// The whole text is "${NAME}" with NAME by is_env_name, nothing around it.
bool is_env_placeholder(std::string_view text);

// Every string value under `value`, depth first (object members in key
// order, array elements in index order), with its dotted path.
void flatten_body_strings(const nlohmann::json& value, const std::string& path,
                          std::vector<std::pair<std::string, const std::string*>>& out);

// The URL rule of endpoint settings: a value holding a reference passes;
// otherwise it must parse as an absolute http or https URL.
Result<void> check_auth_url(std::string_view type, std::string_view setting, std::string_view value);

// The method of a login or refresh request: absent or blank gives the
// default; otherwise GET, POST, PUT or PATCH in any letter case.
Result<HttpMethod> login_method(const std::optional<std::string>& method, HttpMethod fallback);

}  // namespace kelm::pipeline::http_auth
