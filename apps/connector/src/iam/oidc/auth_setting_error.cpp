/*
 * Puts the entry's name and the setting in front of a message, as in "auth (main): issuer: not
 * set".
 */
#include "iam/oidc/oidc_client.hpp"

namespace kelm::iam {

std::string auth_setting_error_text(std::string_view name, std::string_view setting, std::string message) {
    std::string text = "auth (";
    text += name;
    text += "): ";
    text += setting;
    text += ": ";
    text += message;
    return text;
}

}  // namespace kelm::iam
