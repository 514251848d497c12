// Credentials in `sources.runtime.json`: the headers of HTTP sources whose
// names mark them as secrets are written sealed under the master key and
// opened again when the list is restored.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "secrets/master_key.hpp"
#include "sources/kinds/runtime_source.hpp"

namespace kelm::connector {

// The associated data every sealed header of the document carries.
inline constexpr std::string_view kRuntimeHeaderLabel = "sources.runtime.json:headers";

// Authorization, API keys, tokens, cookies and the like.
bool is_credential_header(std::string_view name);

// What the document stores: credential header values sealed with `key`
// (values sealed already stay as they are). Without a key nothing changes;
// `clear_credentials` then tells whether a credential stays in the clear.
std::vector<sources::kinds::RuntimeSource> seal_runtime_sources(const std::vector<sources::kinds::RuntimeSource>& list,
                                                                const secrets::MasterKey* key,
                                                                bool* clear_credentials = nullptr);

// The source as it runs: sealed credential headers opened; a value in the
// clear (a document written without a key) reads as it is. A value that does not open fails with
// "header '<name>': <reason>".
Result<sources::kinds::RuntimeSource> open_runtime_source(sources::kinds::RuntimeSource source,
                                                          const secrets::MasterKey* key);

}  // namespace kelm::connector
