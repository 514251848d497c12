// The application/x-www-form-urlencoded byte serializer shared by the token
// endpoint's request bodies, its client credentials and the sign-in
// redirects: letters, digits and "*-._" stay, a space becomes "+", every
// other byte becomes "%XX" in upper-case hex.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::iam {

std::string form_encode(std::string_view text);

// The pairs as "k=v" joined by "&", both sides form-encoded.
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kelm::iam
