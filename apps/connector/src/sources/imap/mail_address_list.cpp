#include "sources/imap/mail_address_list.hpp"

namespace kelm::sources::imap {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json mail_address_record(const MailAddress& address) {
    return {{"name", text_or_null(address.name)}, {"address", text_or_null(address.address)}};
}

nlohmann::json mail_address_list(const std::optional<MailAddressHeader>& header) {
    auto out = nlohmann::json::array();
    if (!header) return out;
    if (const auto* plain = std::get_if<std::vector<MailAddress>>(&*header)) {
        for (const auto& a : *plain) out.push_back(mail_address_record(a));
    } else {
        for (const auto& group : std::get<std::vector<MailGroup>>(*header))
            for (const auto& a : group.addresses) out.push_back(mail_address_record(a));
    }
    return out;
}

}  // namespace kelm::sources::imap
