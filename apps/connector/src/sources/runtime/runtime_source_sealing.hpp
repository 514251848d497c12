// Credentials in `sources.runtime.json`: the headers of HTTP sources whose
// names mark them as secrets, and URLs that carry a password or a secret
// query parameter, are written sealed under the master key and opened again
// when the list is restored.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "secrets/master_key.hpp"
#include "sources/kinds/runtime_source.hpp"

namespace kelm::connector {

// The associated data every sealed header, and every sealed URL, of the
// document carries.
inline constexpr std::string_view kRuntimeHeaderLabel = "sources.runtime.json:headers";
inline constexpr std::string_view kRuntimeUrlLabel = "sources.runtime.json:url";

// Authorization, API keys, tokens, cookies and the like.
bool is_credential_header(std::string_view name);
// A URL in the clear whose redacted form hides something: a password, a
// secret query parameter.
bool carries_credentials(std::string_view url);

// What the document stores: credential header values sealed with `key`
// (values sealed already stay as they are). Without a key nothing changes;
// `clear_credentials` then tells whether a credential stays in the clear.
std::vector<sources::kinds::RuntimeSource> seal_runtime_sources(const std::vector<sources::kinds::RuntimeSource>& list,
                                                                const secrets::MasterKey* key,
                                                                bool* clear_credentials = nullptr);

// The source as it runs: sealed credential headers and URL opened; a value
// in the clear (a document written without a key) reads as it is. A value
// that does not open fails with "header '<name>': <reason>" or
// "url: <reason>".
Result<sources::kinds::RuntimeSource> open_runtime_source(sources::kinds::RuntimeSource source,
                                                          const secrets::MasterKey* key);

}  // namespace kelm::connector
