// Stand-in provider calls used only while the single sign-on client is not
// linked into this build: weak, so the real client's definitions replace
// them, and each refuses with a plain error, which ends a due refresh.
#include "iam/oidc/oidc_client.hpp"

namespace kelm::iam {

namespace {
constexpr const char* kNoClient = "the single sign-on client is not part of this build";
}

__attribute__((weak)) Result<std::shared_ptr<const ProviderMetadata>> OidcClient::discover() {
    return fail(kNoClient);
}

__attribute__((weak)) Result<nlohmann::json> OidcClient::verify_id_token(std::string_view) {
    return fail(kNoClient);
}

__attribute__((weak)) Result<nlohmann::json> OidcClient::token_request(const ProviderMetadata&, FormPairs) {
    return fail(kNoClient);
}

}  // namespace kelm::iam
