#include "nodes/soap/wsdl/wsdl.hpp"

#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "xml/xml_children.hpp"
#include "xml/xml_value.hpp"

namespace kelm::pipeline::soap {
namespace {

using Index = std::unordered_map<std::string, pugi::xml_node>;

// A reference to a named definition, by the part after its last colon.
std::string_view ref_name(std::string_view reference) {
    const auto colon = reference.rfind(':');
    return colon == std::string_view::npos ? reference : reference.substr(colon + 1);
}

std::optional<pugi::xml_node> resolve(const Index& index, const pugi::xml_node& element, const char* attribute) {
    const auto attr = element.attribute(attribute);
    if (!attr) return std::nullopt;
    const auto found = index.find(std::string(ref_name(attr.value())));
    if (found == index.end()) return std::nullopt;
    return found->second;
}

std::optional<pugi::xml_node> first_sequence(const pugi::xml_node& declaration) {
    const auto complex = xml::find_child_element(declaration, "complexType");
    if (!complex) return std::nullopt;
    for (const auto& child : complex->children()) {
        if (child.type() != pugi::node_element) continue;
        const auto local = xml::xml_local_name(child.name());
        if (local == "sequence" || local == "all") return child;
    }
    return std::nullopt;
}

bool has_element_children(const pugi::xml_node& element) {
    for (const auto& child : element.children())
        if (child.type() == pugi::node_element) return true;
    return false;
}

std::string field_element(std::string_view name, std::string_view path) {
    return fmt::format("<{0}>${{{1}}}</{0}>", name, path);
}

std::string wrapper(std::string_view name, std::string_view ns, std::string_view content) {
    return fmt::format(R"(<ns:{0} xmlns:ns="{1}">{2}</ns:{0}>)", name, xml::xml_escape(ns), content);
}

struct WsdlWalk {
    pugi::xml_node root;
    std::string target_namespace;
    Index messages;
    Index bindings;
    Index port_types;

    // The namespace the root declares for `prefix` (empty: the default one).
    std::string root_namespace(std::string_view prefix) const {
        const std::string attribute = prefix.empty() ? "xmlns" : fmt::format("xmlns:{}", prefix);
        const auto declared = root.attribute(attribute.c_str());
        return declared ? declared.value() : target_namespace;
    }

    // The content of the schema element declaration named `local`.
    std::string element_content(std::string_view local) const {
        std::optional<pugi::xml_node> declaration;
        for (const auto& types : xml::child_elements_named(root, "types")) {
            if (!has_element_children(types)) break;
            for (const auto& schema : xml::child_elements_named(types, "schema")) {
                for (const auto& element : xml::child_elements_named(schema, "element")) {
                    if (std::string_view(element.attribute("name").value()) == local && element.attribute("name")) {
                        declaration = element;
                        break;
                    }
                }
                if (declaration) break;
            }
            if (declaration) break;
        }
        if (!declaration) return {};
        const auto sequence = first_sequence(*declaration);
        if (!sequence) return {};
        std::string content;
        for (const auto& field : xml::child_elements_named(*sequence, "element")) {
            std::string name;
            if (const auto n = field.attribute("name")) {
                name = n.value();
            } else if (const auto r = field.attribute("ref")) {
                name = ref_name(r.value());
            } else {
                continue;
            }
            std::string nested;
            if (has_element_children(field)) {
                if (const auto inner = first_sequence(field)) {
                    for (const auto& sub : xml::child_elements_named(*inner, "element")) {
                        const auto sub_name = sub.attribute("name");
                        if (!sub_name) continue;
                        nested += field_element(sub_name.value(), fmt::format("{}.{}", name, sub_name.value()));
                    }
                }
            }
            content += nested.empty() ? field_element(name, name) : fmt::format("<{0}>{1}</{0}>", name, nested);
        }
        return content;
    }

    std::vector<pugi::xml_node> input_parts(const pugi::xml_node& port_type, std::string_view operation) const {
        for (const auto& candidate : xml::child_elements_named(port_type, "operation")) {
            if (std::string_view(candidate.attribute("name").value()) != operation || !candidate.attribute("name"))
                continue;
            const auto input = xml::find_child_element(candidate, "input");
            if (!input) return {};
            const auto message = resolve(messages, *input, "message");
            if (!message) return {};
            return xml::child_elements_named(*message, "part");
        }
        return {};
    }

    std::string body_skeleton(std::string_view operation, std::string_view style,
                              const std::vector<pugi::xml_node>& parts) const {
        const pugi::xml_node* by_element = nullptr;
        for (const auto& part : parts) {
            if (part.attribute("element")) {
                by_element = &part;
                break;
            }
        }
        if (style == "rpc" || by_element == nullptr) {
            std::string content;
            for (const auto& part : parts)
                if (const auto name = part.attribute("name")) content += field_element(name.value(), name.value());
            return wrapper(operation, target_namespace, content);
        }
        const std::string_view element = by_element->attribute("element").value();
        const auto colon = element.find(':');
        const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : element.substr(0, colon);
        const std::string_view local = colon == std::string_view::npos ? element : element.substr(colon + 1);
        return wrapper(local, root_namespace(prefix), element_content(local));
    }

    void add_port(const pugi::xml_node& service, const pugi::xml_node& port, std::vector<WsdlOperation>& out) const {
        const auto address = xml::find_child_element(port, "address");
        if (!address) return;
        const auto binding = resolve(bindings, port, "binding");
        if (!binding) return;
        std::string default_style = "document";
        if (const auto soap_binding = xml::find_child_element(*binding, "binding")) {
            if (const auto style = soap_binding->attribute("style")) default_style = style.value();
        }
        const auto port_type = resolve(port_types, *binding, "type");
        if (!port_type) return;
        const auto ns = xml::xml_namespace_of(*address);
        const std::string version = ns && ns->find("wsdl/soap12") != std::string::npos ? "1.2" : "1.1";
        for (const auto& operation : xml::child_elements_named(*binding, "operation")) {
            WsdlOperation op;
            op.name = operation.attribute("name").value();
            op.style = default_style;
            if (const auto soap_op = xml::find_child_element(operation, "operation")) {
                op.action = soap_op->attribute("soapAction").value();
                if (const auto style = soap_op->attribute("style")) op.style = style.value();
            }
            op.soap_version = version;
            op.endpoint = address->attribute("location").value();
            op.port = port.attribute("name").value();
            op.service = service.attribute("name").value();
            op.body = body_skeleton(op.name, op.style, input_parts(*port_type, op.name));
            out.push_back(std::move(op));
        }
    }
};

}  // namespace

Result<WsdlSummary> parse_wsdl(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    xml::XmlDocument doc;
    if (auto parsed = xml::parse_xml(text, doc); !parsed) return fail(std::move(parsed.error()));
    const auto root = doc.root();
    const std::string_view root_local = xml::xml_local_name(root.name());
    if (root_local != "definitions")
        return fail(fmt::format("not a WSDL 1.1 document (root element <{}>, expected <definitions>)", root_local));

    WsdlWalk walk{root, root.attribute("targetNamespace").value(), xml::index_children_by_name(root, "message"),
                  xml::index_children_by_name(root, "binding"), xml::index_children_by_name(root, "portType")};
    WsdlSummary out{walk.target_namespace, {}};
    for (const auto& service : xml::child_elements_named(root, "service"))
        for (const auto& port : xml::child_elements_named(service, "port"))
            walk.add_port(service, port, out.operations);
    if (out.operations.empty()) return fail("the WSDL lists no service port with SOAP operations");
    return out;
}

nlohmann::json wsdl_summary_json(const WsdlSummary& summary) {
    nlohmann::json operations = nlohmann::json::array();
    for (const auto& op : summary.operations) {
        operations.push_back({{"name", op.name},
                              {"action", op.action},
                              {"soap_version", op.soap_version},
                              {"style", op.style},
                              {"endpoint", op.endpoint},
                              {"port", op.port},
                              {"service", op.service},
                              {"body", op.body}});
    }
    return {{"target_namespace", summary.target_namespace}, {"operations", std::move(operations)}};
}

}  // namespace kelm::pipeline::soap
