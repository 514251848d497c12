// Polling sources of a flow: source nodes whose `match` is `sftp:{id}` or
// `imap:{id}`, their settings object checked whole when the flow is
// deployed and handed, read, to the pollers and the file and mail sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "flow/model/flow_doc.hpp"
#include "sources/poll/imap_source_checks.hpp"
#include "sources/poll/poll_timing.hpp"
#include "sources/poll/sftp_source_checks.hpp"

namespace kelm::sources::poll {

enum class PollKind : std::uint8_t { sftp, imap };

struct PollSourceSpec {
    std::string node_id;
    std::string source_id;  // the `{id}` of the match
    std::variant<SftpSource, ImapSource> settings;
    PollTiming timing;

    PollKind kind() const { return settings.index() == 0 ? PollKind::sftp : PollKind::imap; }
};

// None when `match` names no polling source (the caller tries its other
// source kinds); otherwise the checked settings or the first failure's
// message, labelled "sftp source '<node id>'" or "imap source '<node id>'".
Result<std::optional<PollSourceSpec>> check_poll_source(const pipeline::model::FlowNode& node, std::string_view match);

}  // namespace kelm::sources::poll
