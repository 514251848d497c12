// Webhook settings the webhook tests start from: one valid signature per
// scheme, with changes merged over it, and the hook around it.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

namespace kelm::sources::webhook::test_support {

inline nlohmann::json hmac(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json s{{"scheme", "hmac_sha256"}, {"header", "X-Signature"}, {"secret", "${HOOK_SECRET}"}};
    s.update(extra);
    return s;
}
inline nlohmann::json doku(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json s{{"scheme", "doku"}, {"client_id", "BRN-1"}, {"secret", "${secret:doku_key}"}};
    s.update(extra);
    return s;
}
inline nlohmann::json globaltix(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json s{{"scheme", "globaltix"}, {"secret", "${ gt_secret }"}};
    s.update(extra);
    return s;
}
inline nlohmann::json hook(nlohmann::json signature, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json v{{"signature", std::move(signature)}};
    v.update(extra);
    return v;
}

}  // namespace kelm::sources::webhook::test_support
