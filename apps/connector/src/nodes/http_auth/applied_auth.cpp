#include "nodes/http_auth/applied_auth.hpp"

namespace kelm::pipeline::http_auth {

std::string mask_value(std::string_view message, const std::vector<std::string>& secrets) {
    std::string out(message);
    for (const auto& secret : secrets) {
        if (secret.size() < 4) continue;
        std::string next;
        std::size_t from = 0;
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
            next.append(out, from, at - from);
            next += "***";
            from = at + secret.size();
        }
        if (from == 0) continue;
        next.append(out, from, std::string::npos);
        out = std::move(next);
    }
    return out;
}

AppliedAuth bearer_header(std::string token, std::string cache_key, bool fresh, std::vector<std::string> secrets) {
    AppliedAuth applied;
    applied.authorization = "Bearer " + token;
    secrets.push_back(token);
    applied.secrets = std::move(secrets);
    applied.token_use = TokenUse{std::move(cache_key), std::move(token), fresh};
    return applied;
}

}  // namespace kelm::pipeline::http_auth
