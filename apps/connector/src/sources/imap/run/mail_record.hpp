// A fetched mail as the record an `imap:{id}` source hands to the flow:
// addresses, subject, date and identifiers from the top-level header, the
// header fields raw, the first text and HTML bodies, and the attachments
// described (in content mode with their bytes in Base64). Parsed by GMime.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::imap_source {

inline constexpr std::size_t kMaxRecordHeaders = 150;
inline constexpr std::size_t kMaxInlineAttachmentBytes = 5 * 1024 * 1024;

// The record of one message, or nothing when the bytes are not a message or
// its top-level part has no header field.
std::optional<nlohmann::json> mail_to_record(std::string_view raw, bool content_mode);

}  // namespace kelm::pipeline::imap_source
