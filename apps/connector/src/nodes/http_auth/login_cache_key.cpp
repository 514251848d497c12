/*
 * Flattens a login request into line-based text and hashes it. Header order and value case count,
 * and a JSON null body differs from no body because it adds the text "null".
 */
#include "nodes/http_auth/login_cache_key.hpp"

#include "core/hash.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace kelm::pipeline::http_auth {

std::string login_cache_key(const LoginRequest& request) {
    std::string text = "login\n";
    text += http_method_name(request.method);
    text += '\n';
    text += request.url;
    for (const auto& [name, value] : request.headers) {
        text += '\n';
        text += core::ascii_lower(name);
        text += ':';
        text += value;
    }
    text += '\n';
    if (request.body) text += core::to_json_text(*request.body);
    return core::sha256_hex(text);
}

}  // namespace kelm::pipeline::http_auth
