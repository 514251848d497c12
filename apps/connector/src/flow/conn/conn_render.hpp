// Connection settings and node field templates, rendered at the moment of
// use: a connection setting (SFTP, IMAP or SMTP host, credentials, mailbox)
// has its references resolved and must yield a value; a node field template
// is filled from the record being processed, each value encoded for the
// place its text goes (URL, JSON string, header, XML, raw text, HTML).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "flow/node_env/node_env.hpp"

namespace kelm::pipeline::conn {

enum class RenderMode : std::uint8_t { Url = 0, Json = 1, Header = 2, Xml = 3, Raw = 4, Html = 5 };

// The references of one connection setting resolved: the secrets it names
// fetched first (so a remote backend is asked without blocking a thread),
// then expanded with `node_env::expand_setting_refs` under `label`. Both
// arguments must outlive the awaited call.
boost::asio::awaitable<Result<std::string>> resolve_conn_refs(const node_env::HttpEnv& env, std::string_view text,
                                                              std::string_view label);

// `template_text` with every `${inner}` (one or more characters) filled and
// encoded by `mode`: "xml:<path>" (mode Xml only) inserts a well-formed raw
// XML fragment from the record; "secret:" and "var:" references; an
// allowlisted environment variable name; otherwise the text at a record
// path (empty when missing or null). Every placeholder is rendered; the
// first failure is returned.
Result<std::string> render_conn_value(std::string_view template_text, const nlohmann::json& record, RenderMode mode,
                                      const node_env::HttpEnv& env);

}  // namespace kelm::pipeline::conn
