// Deploy-time checks of connection settings that nodes and polled sources
// share: a bare host, texts that may only reference environment variables,
// secrets or instance variables, credentials that must be references, and
// the whole SFTP connection. Each failure begins with the owner's label
// ("email node 'n1'", "sftp source 's1'").
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "sftp/sftp_conn.hpp"

namespace kelm::pipeline::model {

// The trimmed host must not be empty ("<label>: 'host' is required") and
// must be bare: without a reference, no blank, '#', '/', '?', '@' or "://";
// with one, no "://" ("<label>: 'host' must be a bare host name or address
// (no scheme, port or path), got '<trimmed host>'"). A colon passes.
Result<void> check_host_setting(std::string_view label, std::string_view host);

// No line break ("<label>: '<setting>' contains a line break"), and every
// `${...}` is a secret reference, `var:` with a valid variable name, or an
// environment name of A-Z, 0-9 and '_' ("<label>: '<setting>' may only
// reference environment variables (${NAME}), secrets (${secret:name}) or
// variables (${var:NAME}), got ${<inner text>}").
Result<void> check_setting_text(std::string_view label, std::string_view setting, std::string_view text);

// The trimmed text is exactly one `${secret:name}` or one `${NAME}`: secrets
// never stand in settings.
Result<void> check_secret_setting(std::string_view label, std::string_view setting, std::string_view text);

// A connection to a real server must name its host and account, offer a
// password or key given as references, and pin the server's host key, each
// pin written exactly as SSH tools print it; a mocked connection is not
// checked. A free function: the connection settings sit below this layer.
Result<void> check_sftp_conn(const sftp::SftpConn& conn, std::string_view label);

}  // namespace kelm::pipeline::model
