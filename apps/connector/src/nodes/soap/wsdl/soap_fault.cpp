/*
 * Reads a Fault element into a `SoapFault`, taking the 1.1 or 1.2 layout by the children it finds.
 * Look-ups pass optionals along, so an element missing at any depth ends as an empty string, no
 * actor or a null detail, not as an error.
 */
#include "nodes/soap/wsdl/soap_fault.hpp"

#include "core/text.hpp"
#include "xml/xml_value.hpp"

namespace kelm::pipeline::soap {
namespace {

// The trimmed text of the first child node when it is text or CDATA.
std::string element_text(const std::optional<pugi::xml_node>& element) {
    if (!element) return {};
    const auto first = element->first_child();
    // Text after a leading comment or element is not read. An element without children has a null
    // first child and ends here too.
    if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata) return {};
    return std::string(core::trim_unicode(first.value()));
}

std::optional<pugi::xml_node> child(const std::optional<pugi::xml_node>& element, std::string_view local) {
    if (!element) return std::nullopt;
    return xml::find_child_element(*element, local);
}

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

nlohmann::json detail_value(const std::optional<pugi::xml_node>& detail, const nodes::soap::ResponseOptions& options) {
    if (!detail) return nullptr;
    const xml::XmlToJsonOptions convert{options.attr_prefix, options.text_key, options.arrays, options.strip_prefixes,
                                        options.typed};
    return xml::xml_element_to_value(*detail, convert);
}

}  // namespace

SoapFault soap_fault_to_error(const pugi::xml_node& fault, const nodes::soap::ResponseOptions& options) {
    const std::optional<pugi::xml_node> self = fault;
    SoapFault out;
    // An empty `faultcode` still selects the 1.1 form.
    if (const auto code = child(self, "faultcode")) {
        out.code = element_text(code);
        out.detail = detail_value(child(self, "detail"), options);
        out.string = element_text(child(self, "faultstring"));
        out.actor = non_empty(element_text(child(self, "faultactor")));
        return out;
    }
    const auto code = child(self, "Code");
    out.code = element_text(child(code, "Value"));
    // "env:Sender" with "m:BadOrder" gives "env:Sender/m:BadOrder"; a Subcode nested inside this
    // one is not read.
    if (const auto sub = child(child(code, "Subcode"), "Value")) out.code += "/" + element_text(sub);
    out.string = element_text(child(child(self, "Reason"), "Text"));
    out.actor = non_empty(element_text(child(self, "Role")));
    out.detail = detail_value(child(self, "Detail"), options);
    return out;
}

}  // namespace kelm::pipeline::soap
