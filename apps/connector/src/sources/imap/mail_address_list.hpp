// The JSON form of a received mail's address header (From, To, Cc,
// Reply-To) as records carry it: a list of {name, address} objects, groups
// flattened with their names dropped.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::sources::imap {

// One parsed address; either part may be missing.
struct MailAddress {
    std::optional<std::string> name;
    std::optional<std::string> address;
    bool operator==(const MailAddress&) const = default;
};

struct MailGroup {
    std::optional<std::string> name;
    std::vector<MailAddress> addresses;
    bool operator==(const MailGroup&) const = default;
};

// The parsed value of one address header: plain addresses or groups.
using MailAddressHeader = std::variant<std::vector<MailAddress>, std::vector<MailGroup>>;

// {"address": text or null, "name": text or null}.
nlohmann::json mail_address_record(const MailAddress& address);

// One record per address in header order, group members in order; no header
// gives an empty list, never null.
nlohmann::json mail_address_list(const std::optional<MailAddressHeader>& header);

}  // namespace kelm::sources::imap
