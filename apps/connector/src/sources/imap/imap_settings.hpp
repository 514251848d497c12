// Settings of an `imap:{id}` source: its `imap` object with the server, the
// account, the mailbox and what one poll fetches. Texts that may hold
// references are kept unexpanded until a poll connects. The schedule keys of
// that object are read by the pollers, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::sources::imap {

struct ImapSource {
    // The `{id}` of `match: imap:{id}`, set by whoever reads the node; not a
    // key of the `imap` object.
    std::string id;
    std::string host;                     // bare; may hold references
    std::optional<std::uint16_t> port;    // none: 993 with TLS, 143 without
    std::optional<std::string> security;  // "tls" (none or blank) or "none"
    std::string username;
    std::string password;                            // a single ${NAME} or ${secret:name}
    std::optional<std::string> mailbox;              // none: "INBOX"
    std::optional<std::string> search;               // none: "UNSEEN"
    std::optional<bool> mark_seen;                   // none: true
    std::optional<std::uint64_t> max_messages;       // none: 50
    std::optional<std::uint64_t> max_message_bytes;  // none: 10 MiB
    std::optional<std::string> attachments;          // "metadata" (none) or "content"
    std::optional<std::uint64_t> timeout_secs;       // connect only; none: 30
    bool operator==(const ImapSource&) const = default;
};

}  // namespace kelm::sources::imap

namespace kelm::core {

template <>
struct RecordInfo<sources::imap::ImapSource> {
    using R = sources::imap::ImapSource;
    static constexpr std::string_view name = "ImapSource";
    static inline const auto fields = FieldList{
        field("host", &R::host).required(),
        field("port", &R::port),
        field("security", &R::security),
        field("username", &R::username).required(),
        field("password", &R::password).required(),
        field("mailbox", &R::mailbox),
        field("search", &R::search),
        field("mark_seen", &R::mark_seen),
        field("max_messages", &R::max_messages),
        field("max_message_bytes", &R::max_message_bytes),
        field("attachments", &R::attachments),
        field("timeout_secs", &R::timeout_secs),
    };
};

extern template Result<sources::imap::ImapSource> read_value<sources::imap::ImapSource>(ValueSource&, NullPolicy);
extern template void write_value<sources::imap::ImapSource>(JsonWriter&, const sources::imap::ImapSource&);

}  // namespace kelm::core
