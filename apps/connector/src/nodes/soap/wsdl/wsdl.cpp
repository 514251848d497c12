#include "nodes/soap/wsdl/wsdl.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "xml/xml_children.hpp"
#include "xml/xml_value.hpp"

namespace kelm::pipeline::soap {
namespace {

using Index = std::unordered_map<std::string, pugi::xml_node>;

// A small document can list one binding behind many ports, each operation
// once per port: the list is bounded so that a hostile WSDL cannot grow it
// past what a reply can carry.
constexpr std::size_t kMaxOperations = 10000;
constexpr std::size_t kMaxListedBytes = 16 * 1024 * 1024;

// Children by their `name` attribute, the first of a name kept (the walk
// below always takes the first match).
Index first_by_name(const std::vector<pugi::xml_node>& children) {
    Index out;
    for (const auto& child : children)
        if (const auto name = child.attribute("name")) out.emplace(name.value(), child);
    return out;
}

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

// A name as XML writes it without a prefix (letters, digits, "-", "." and
// "_", not led by a digit, "-" or "."; any byte past ASCII taken as a
// letter). The skeleton puts names into markup and into placeholders, so
// a WSDL's name holding ":", "}", "<" or a space ("secret:KEY", "a><b")
// would make it another placeholder or break the markup: such a name is
// left out.
bool plain_xml_name(std::string_view name) {
    if (name.empty()) return false;
    const auto letter = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    };
    if (!letter(static_cast<unsigned char>(name.front()))) return false;
    return std::ranges::all_of(name, [&](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// Empty for a name that is not plain.
std::string field_element(std::string_view name, std::string_view path) {
    if (!plain_xml_name(name)) return {};
    return fmt::format("<{0}>${{{1}}}</{0}>", name, path);
}

// Empty for a name that is not plain. A "$" of the namespace is written as
// a character reference: the same name to the XML reader, and no "${...}"
// that the node would fill (with a secret the WSDL's author named).
std::string wrapper(std::string_view name, std::string_view ns, std::string_view content) {
    if (!plain_xml_name(name)) return {};
    std::string escaped;
    for (const char c : xml::xml_escape(ns)) {
        if (c == '$')
            escaped += "&#36;";
        else
            escaped += c;
    }
    return fmt::format(R"(<ns:{0} xmlns:ns="{1}">{2}</ns:{0}>)", name, escaped, content);
}

// A SOAPAction or endpoint as the WSDL writes it, or empty when it holds a
// placeholder: a soap node renders both, so the WSDL's author would pick a
// secret or variable for the node to send.
std::string without_placeholders(std::string_view text) {
    if (text.find("${") != std::string_view::npos) return {};
    return std::string(text);
}

using Declarations = std::unordered_map<std::string, std::string>;

// An element's namespace declarations by prefix ("" the default one); the
// first of a prefix declared twice, as the attribute look-up finds.
Declarations namespace_declarations(const pugi::xml_node& node) {
    Declarations declared;
    for (const auto& attribute : node.attributes()) {
        const std::string_view name = attribute.name();
        if (name == "xmlns")
            declared.emplace("", attribute.value());
        else if (name.starts_with("xmlns:") && name.size() > 6)
            declared.emplace(std::string(name.substr(6)), attribute.value());
    }
    return declared;
}

struct WsdlWalk {
    pugi::xml_node root;
    std::string target_namespace;
    Index messages;
    Index bindings;
    Index port_types;
    // Indexed once: looking them up per operation and port made the walk
    // quadratic in the document.
    std::unordered_map<pugi::xml_node_struct*, Index> port_type_operations;
    Index schema_elements;
    // The root's namespace declarations: a root with many of them was read
    // again for every port and operation.
    Declarations root_declarations;
    // Those of the services, ports and addresses asked about, read once: a
    // service with many attributes was read again for each of its ports.
    mutable std::unordered_map<pugi::xml_node_struct*, Declarations> element_declarations;
    mutable std::unordered_map<std::string, std::string> element_contents;
    // What each input message gives the body skeleton, read once per
    // message rather than once per operation and port.
    struct MessageShape {
        std::optional<pugi::xml_node> by_element;  // the first part naming an element
        std::string_view element;                  // that part's `element`, read once
        std::string rpc_content;                   // the named parts as fields
    };
    mutable std::unordered_map<pugi::xml_node_struct*, MessageShape> message_shapes;
    mutable std::unordered_map<pugi::xml_node_struct*, std::optional<pugi::xml_node>> operation_inputs;
    // A binding's operations as every port behind it lists them (name,
    // action, style, body), read once: a binding of many children behind
    // many ports was read again for each port. Nothing when it names no
    // port type; `overflow` when its own list passes the listing's bounds.
    struct BindingShape {
        bool typed = false;
        bool overflow = false;
        std::vector<WsdlOperation> operations;
    };
    mutable std::unordered_map<pugi::xml_node_struct*, BindingShape> binding_shapes;
    // Set once a skeleton would pass the listing's byte bound: the walk
    // stops building rather than hold what the bound would refuse.
    mutable bool oversized = false;

    void index_definitions() {
        root_declarations = namespace_declarations(root);
        for (const auto& [name, port_type] : port_types)
            port_type_operations.emplace(port_type.internal_object(),
                                         first_by_name(xml::child_elements_named(port_type, "operation")));
        // An empty <types/> ends the search for a declaration.
        for (const auto& types : xml::child_elements_named(root, "types")) {
            if (!has_element_children(types)) break;
            for (const auto& schema : xml::child_elements_named(types, "schema"))
                for (auto& [name, element] : first_by_name(xml::child_elements_named(schema, "element")))
                    schema_elements.emplace(name, element);
        }
    }

    // The namespace the root declares for `prefix` (empty: the default one).
    std::string root_namespace(std::string_view prefix) const {
        const auto declared = root_declarations.find(std::string(prefix));
        return declared != root_declarations.end() ? declared->second : target_namespace;
    }

    // The namespace of an address element's prefix: declared on it, its port
    // or its service, else on the root.
    std::optional<std::string> address_namespace(const pugi::xml_node& address) const {
        const std::string_view qualified = address.name();
        const auto colon = qualified.find(':');
        const std::string prefix(colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon));
        for (auto node = address; node && node != root; node = node.parent()) {
            auto cached = element_declarations.find(node.internal_object());
            if (cached == element_declarations.end())
                cached = element_declarations.emplace(node.internal_object(), namespace_declarations(node)).first;
            if (const auto declared = cached->second.find(prefix); declared != cached->second.end())
                return declared->second;
        }
        const auto declared = root_declarations.find(prefix);
        if (declared == root_declarations.end()) return std::nullopt;
        return declared->second;
    }

    // The content of the schema element declaration named `local`.
    const std::string& element_content(std::string_view local) const {
        const std::string key(local);
        if (const auto cached = element_contents.find(key); cached != element_contents.end()) return cached->second;
        return element_contents.emplace(key, build_element_content(key)).first->second;
    }

    std::string build_element_content(const std::string& local) const {
        const auto declaration = schema_elements.find(local);
        if (declaration == schema_elements.end()) return {};
        const auto sequence = first_sequence(declaration->second);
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
                        // Each field repeats the outer name in its path, so a
                        // long name over many fields multiplies.
                        if (content.size() + nested.size() > kMaxListedBytes) {
                            oversized = true;
                            return {};
                        }
                    }
                }
            }
            if (!plain_xml_name(name)) continue;
            content += nested.empty() ? field_element(name, name) : fmt::format("<{0}>{1}</{0}>", name, nested);
            if (content.size() > kMaxListedBytes) {
                oversized = true;
                return {};
            }
        }
        return content;
    }

    // The shape of the operation's input message; an empty one without it.
    const MessageShape& input_shape(const pugi::xml_node& port_type, std::string_view operation) const {
        static const MessageShape none;
        const auto operations = port_type_operations.find(port_type.internal_object());
        if (operations == port_type_operations.end()) return none;
        const auto candidate = operations->second.find(std::string(operation));
        if (candidate == operations->second.end()) return none;
        // Its input found once, however many bindings name the operation.
        auto input_message = operation_inputs.find(candidate->second.internal_object());
        if (input_message == operation_inputs.end()) {
            std::optional<pugi::xml_node> message;
            if (const auto input = xml::find_child_element(candidate->second, "input"))
                message = resolve(messages, *input, "message");
            input_message = operation_inputs.emplace(candidate->second.internal_object(), message).first;
        }
        const auto& message = input_message->second;
        if (!message) return none;
        if (const auto known = message_shapes.find(message->internal_object()); known != message_shapes.end())
            return known->second;
        MessageShape shape;
        for (const auto& part : xml::child_elements_named(*message, "part")) {
            if (!shape.by_element)
                if (const auto element = part.attribute("element")) {
                    shape.by_element = part;
                    shape.element = element.value();
                }
            if (const auto name = part.attribute("name")) {
                shape.rpc_content += field_element(name.value(), name.value());
                if (shape.rpc_content.size() > kMaxListedBytes) {
                    oversized = true;
                    break;
                }
            }
        }
        return message_shapes.emplace(message->internal_object(), std::move(shape)).first->second;
    }

    std::string body_skeleton(std::string_view operation, std::string_view style, const MessageShape& shape) const {
        if (style == "rpc" || !shape.by_element) return wrapper(operation, target_namespace, shape.rpc_content);
        const std::string_view element = shape.element;
        const auto colon = element.find(':');
        const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : element.substr(0, colon);
        const std::string_view local = colon == std::string_view::npos ? element : element.substr(colon + 1);
        return wrapper(local, root_namespace(prefix), element_content(local));
    }

    const BindingShape& binding_shape(const pugi::xml_node& binding) const {
        if (const auto known = binding_shapes.find(binding.internal_object()); known != binding_shapes.end())
            return known->second;
        BindingShape shape;
        std::string default_style = "document";
        if (const auto soap_binding = xml::find_child_element(binding, "binding")) {
            if (const auto style = soap_binding->attribute("style")) default_style = style.value();
        }
        const auto port_type = resolve(port_types, binding, "type");
        shape.typed = port_type.has_value();
        if (!shape.typed) return binding_shapes.emplace(binding.internal_object(), std::move(shape)).first->second;
        std::size_t bytes = 0;
        for (const auto& operation : xml::child_elements_named(binding, "operation")) {
            WsdlOperation op;
            op.name = operation.attribute("name").value();
            op.style = default_style;
            if (const auto soap_op = xml::find_child_element(operation, "operation")) {
                op.action = without_placeholders(soap_op->attribute("soapAction").value());
                if (const auto style = soap_op->attribute("style")) op.style = style.value();
            }
            op.body = body_skeleton(op.name, op.style, input_shape(*port_type, op.name));
            bytes += op.name.size() + op.action.size() + op.style.size() + op.body.size();
            if (oversized || shape.operations.size() == kMaxOperations || bytes > kMaxListedBytes) {
                shape.overflow = true;
                shape.operations.clear();
                break;
            }
            shape.operations.push_back(std::move(op));
        }
        return binding_shapes.emplace(binding.internal_object(), std::move(shape)).first->second;
    }

    // False once the list has passed its bounds.
    // The service's name comes read once: an element's attributes are
    // scanned for each look-up, and one of many ports would cost that per
    // operation listed.
    bool add_port(std::string_view service_name, const pugi::xml_node& port, std::vector<WsdlOperation>& out,
                  std::size_t& listed_bytes) const {
        const auto address = xml::find_child_element(port, "address");
        if (!address) return true;
        const auto binding = resolve(bindings, port, "binding");
        if (!binding) return true;
        const BindingShape& shape = binding_shape(*binding);
        if (!shape.typed) return true;
        if (shape.overflow) return false;
        const auto ns = address_namespace(*address);
        const std::string version = ns && ns->find("wsdl/soap12") != std::string::npos ? "1.2" : "1.1";
        const std::string endpoint = without_placeholders(address->attribute("location").value());
        const std::string_view port_name = port.attribute("name").value();
        for (const auto& listed : shape.operations) {
            WsdlOperation op = listed;
            op.soap_version = version;
            op.endpoint = endpoint;
            op.port = port_name;
            op.service = service_name;
            listed_bytes += op.name.size() + op.action.size() + op.style.size() + op.endpoint.size() + op.port.size() +
                            op.service.size() + op.body.size();
            if (out.size() == kMaxOperations || listed_bytes > kMaxListedBytes) return false;
            out.push_back(std::move(op));
        }
        return true;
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
    walk.index_definitions();
    WsdlSummary out{walk.target_namespace, {}};
    std::size_t listed_bytes = 0;
    for (const auto& service : xml::child_elements_named(root, "service")) {
        const std::string_view service_name = service.attribute("name").value();
        for (const auto& port : xml::child_elements_named(service, "port"))
            if (!walk.add_port(service_name, port, out.operations, listed_bytes))
                return fail(fmt::format("the WSDL lists more than {} SOAP operations or more than {} bytes of them",
                                        kMaxOperations, kMaxListedBytes));
    }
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
