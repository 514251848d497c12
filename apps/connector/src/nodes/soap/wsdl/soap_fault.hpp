// A SOAP Fault read into a record, in either version's form.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "nodes/soap/soap_node_spec.hpp"

namespace kelm::pipeline::soap {

struct SoapFault {
    std::string code;
    std::string string;                // empty when missing
    std::optional<std::string> actor;  // none when missing or blank
    nlohmann::json detail;             // null without a detail element
    bool operator==(const SoapFault&) const = default;
};

// The 1.1 form when the Fault has a `faultcode` child, else the 1.2 form
// (a first-level Subcode joins the code after "/"). Children are matched by
// local name in any namespace. The element must come from a document
// `xml::parse_xml` accepted.
SoapFault soap_fault_to_error(const pugi::xml_node& fault, const nodes::soap::ResponseOptions& options);

}  // namespace kelm::pipeline::soap
