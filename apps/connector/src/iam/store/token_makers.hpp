// Which tokens made a named token, one made by the next. A rule that needs
// two people refuses a token its requesting token made, and one made by
// such a token in turn: whoever holds a token holds what it makes.
#pragma once

#include <string>
#include <vector>

#include "iam/store/iam_store.hpp"

namespace kelm::iam {

// The names of the tokens that made `token`, nearest first: its maker, its
// maker's maker, and so on, ending with a maker no listed token is (the
// configured token, a signed-in user). A name given again after its token
// was revoked is the token of that name made before the one it made.
std::vector<std::string> token_makers(const std::vector<ApiToken>& tokens, const ApiToken& token);

}  // namespace kelm::iam
