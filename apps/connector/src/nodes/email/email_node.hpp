// The run-time email node: one mail per record over its own SMTP connection.
// Templates are rendered against the record, the recipients and attachments
// held to their limits and the message composed before any connection; a
// dry run records what would be sent. Registered secret values rendered
// into the mail are masked in what the node reports, never in what it sends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "flow/node_env/node_env.hpp"
#include "nodes/email/email_node_spec.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::email {

inline constexpr std::size_t kMaxRecipients = 50;
inline constexpr std::size_t kMaxAttachmentBytes = 10 * 1024 * 1024;

// Each text rendered in header mode, split at commas, pieces trimmed, empty
// ones dropped. Fails with the renderer's text or "an address contains a
// line break".
Result<std::vector<std::string>> resolve_recipients(const Recipients& recipients, const nlohmann::json& record,
                                                    const node_env::HttpEnv& env);

// Fails with "`reply_to` contains a line break".
Result<void> check_reply_to(std::string_view rendered);

class EmailNode final : public records::PipelineNode {
public:
    EmailNode(EmailNodeSpec spec, SmtpSecurity security, std::shared_ptr<const node_env::HttpEnv> env);

    std::string_view kind() const override { return "email"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;

private:
    records::NodeOutcome failed(records::Frame frame, std::string message, bool retry,
                                const std::vector<std::string>& secrets) const;

    EmailNodeSpec spec_;
    SmtpSecurity security_;
    std::shared_ptr<const node_env::HttpEnv> env_;
};

}  // namespace kelm::pipeline::nodes::email
