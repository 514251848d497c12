// WSDL 1.1 import: the SOAP operations one description offers, each with
// what a soap node needs to call it and a body skeleton holding `${path}`
// placeholders. One document only: imports and includes are not followed,
// named schema types are not resolved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace kelm::pipeline::soap {

struct WsdlOperation {
    std::string name;
    std::string action;
    std::string soap_version;  // "1.1" or "1.2"
    std::string style;
    std::string endpoint;
    std::string port;
    std::string service;
    std::string body;
    bool operator==(const WsdlOperation&) const = default;
};

struct WsdlSummary {
    std::string target_namespace;
    std::vector<WsdlOperation> operations;  // never empty
};

// Fails with "invalid XML: <reason>" (declarations refused, size and
// nesting bounded), "not a WSDL 1.1 document (root element <x>, expected
// <definitions>)", "the WSDL lists no service port with SOAP operations" or,
// past 10000 operations or 16 MiB of their texts, "the WSDL lists more than
// ... SOAP operations or more than ... bytes of them".
Result<WsdlSummary> parse_wsdl(std::string_view text);

// {target_namespace, operations: [{name, action, soap_version, style,
// endpoint, port, service, body}]}.
nlohmann::json wsdl_summary_json(const WsdlSummary& summary);

}  // namespace kelm::pipeline::soap
