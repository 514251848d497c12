// The soap node's settings reader and writer, compiled once here, and the
// envelope test its check uses.
#include "nodes/soap/soap_node_spec.hpp"

#include "core/text.hpp"

namespace kelm::core {

// These definitions match the header's `extern template` declarations; without them, files that
// use the reader or writer would not link.
template Result<pipeline::nodes::soap::SoapNodeSpec> read_value<pipeline::nodes::soap::SoapNodeSpec>(ValueSource&,
                                                                                                     NullPolicy);
template void write_value<pipeline::nodes::soap::SoapNodeSpec>(JsonWriter&, const pipeline::nodes::soap::SoapNodeSpec&);

}  // namespace kelm::core

namespace kelm::pipeline::nodes::soap {

bool is_whole_envelope(std::string_view xml) {
    xml = core::trim_unicode(xml);
    if (xml.starts_with("<?xml")) {
        // A declaration that never closes is left in place, so its name reads as "?xml" and the
        // answer is false.
        if (const auto end = xml.find("?>", 5); end != std::string_view::npos) {
            xml = core::trim_unicode(xml.substr(end + 2));
            if (xml.empty()) return false;
        }
    }
    if (xml.empty() || xml.front() != '<') return false;
    // The name runs to white space, '/', '>' or the end of the text: "<soap:Envelope xmlns" gives
    // "soap:Envelope", and cutting after the last colon leaves "Envelope".
    std::size_t end = 1;
    while (end < xml.size() && !core::is_ascii_space(xml[end]) && xml[end] != '/' && xml[end] != '>') ++end;
    std::string_view name = xml.substr(1, end - 1);
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return name == "Envelope";
}

}  // namespace kelm::pipeline::nodes::soap
