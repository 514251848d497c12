/*
 * Keeps the server's nodes in a hash map keyed by the text form of their ids, next to the list of
 * namespace URIs, both behind one shared mutex. The constructor fills in the standard nodes, and
 * insert_locked mirrors a new node's references onto targets already in the map, so a parent has
 * to go in before its children. Several public methods take the lock and hand over to a _locked
 * twin that expects it held. Inside update() the lock belongs to the running thread, and the
 * methods that ask updating_here() go ahead without locking again.
 */
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "opcua/crypto.hpp"
#include "opcua/server.hpp"
#include "server/server_service_support.hpp"

namespace kelm::opcua {

// The result is the key of nodes_, so two different ids must never give the same text. The letter
// before the equals sign keeps the identifier kinds apart: number 7 in namespace 2 gives
// "ns=2;i=7", while the string "7" gives "ns=2;s=7". Namespace 0 has no prefix, so its number 7 is
// just "i=7".
std::string node_id_text(const NodeId& id) {
    std::string ns = id.namespace_index == 0 ? std::string() : fmt::format("ns={};", id.namespace_index);
    if (const auto* n = std::get_if<std::uint32_t>(&id.identifier)) return fmt::format("{}i={}", ns, *n);
    if (const auto* s = std::get_if<std::string>(&id.identifier)) return fmt::format("{}s={}", ns, *s);
    if (const auto* g = std::get_if<Guid>(&id.identifier)) {
        // Fixed widths with leading zeros keep the text unique: without them the bytes 01 23 and
        // 12 03 would both print as 123.
        std::string out = fmt::format("{}g={:08x}-{:04x}-{:04x}-", ns, g->data1, g->data2, g->data3);
        for (auto b : g->data4) out += fmt::format("{:02x}", b);
        return out;
    }
    // The one kind left is Opaque; std::get would throw if the variant ever gained a fifth
    // alternative that is not handled above.
    std::string out = ns + "b=";
    for (auto b : std::get<Opaque>(id.identifier).bytes) out += fmt::format("{:02x}", b);
    return out;
}

bool secrets_equal(std::string_view a, std::string_view b) {
    // Digests of equal length hide both the length and the place of a difference.
    const auto da =
        crypto::digest(crypto::Hash::sha256, std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
    const auto db =
        crypto::digest(crypto::Hash::sha256, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    // CRYPTO_memcmp takes the same time wherever the first differing byte lies, which memcmp does
    // not promise. Both digests are SHA-256, so the size of one serves for both.
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

namespace {

// Builds a node in namespace 0 without any references; callers add those before inserting it,
// because insert_locked mirrors only what the node carries at that moment.
Node make(std::uint32_t id, NodeClass cls, const char* name) {
    Node n;
    n.id = n0(id);
    n.node_class = cls;
    n.browse_name = QualifiedName{0, UaString(name)};
    n.display_name.text = name;
    return n;
}

}  // namespace

// No lock is taken although insert_locked is used throughout: no other thread can know the object
// until the constructor returns. The URI at index 0 has to match the one add_standard_nodes puts
// into NamespaceArray.
AddressSpace::AddressSpace() {
    namespaces_ = {"http://opcfoundation.org/UA/"};
    add_standard_nodes();
}

void AddressSpace::add_standard_nodes() {
    // The child names its parent through an inverse Organizes reference, and insert_locked gives
    // the parent the forward one. Parent 0 stands for no parent and is used for the root alone.
    auto folder = [&](std::uint32_t id, const char* name, std::uint32_t parent) {
        Node n = make(id, NodeClass::object, name);
        n.references.push_back({n0(ns0::HasTypeDefinition), true, n0(ns0::FolderType)});
        if (parent != 0) n.references.push_back({n0(ns0::Organizes), false, n0(parent)});
        insert_locked(std::move(n));
    };
    // Returns the node instead of inserting it, so that a type without a supertype can first be
    // hung under its folder by an Organizes reference.
    auto type = [&](std::uint32_t id, NodeClass cls, const char* name, std::uint32_t parent, bool abstract) {
        Node n = make(id, cls, name);
        n.is_abstract = abstract;
        if (parent != 0) n.references.push_back({n0(ns0::HasSubtype), false, n0(parent)});
        return n;
    };
    auto reference_type = [&](std::uint32_t id, const char* name, std::uint32_t parent, bool abstract,
                              const char* inverse) {
        Node n = type(id, NodeClass::reference_type, name, parent, abstract);
        if (inverse != nullptr) n.inverse_name.text = inverse;
        // A concrete reference type without an inverse name reads the same both ways and counts as
        // symmetric. An abstract one does not, so "References", abstract and without inverse, gets
        // false.
        n.symmetric = inverse == nullptr && !abstract;
        if (parent == 0) n.references.push_back({n0(ns0::Organizes), false, n0(ns0::ReferenceTypesFolder)});
        insert_locked(std::move(n));
    };
    // Types first, so the folders' references find their targets.
    folder(ns0::RootFolder, "Root", 0);
    folder(ns0::ObjectsFolder, "Objects", ns0::RootFolder);
    folder(ns0::TypesFolder, "Types", ns0::RootFolder);
    folder(ns0::ViewsFolder, "Views", ns0::RootFolder);
    folder(ns0::ObjectTypesFolder, "ObjectTypes", ns0::TypesFolder);
    folder(ns0::VariableTypesFolder, "VariableTypes", ns0::TypesFolder);
    folder(ns0::DataTypesFolder, "DataTypes", ns0::TypesFolder);
    folder(ns0::ReferenceTypesFolder, "ReferenceTypes", ns0::TypesFolder);

    reference_type(ns0::References, "References", 0, true, nullptr);
    reference_type(ns0::HierarchicalReferences, "HierarchicalReferences", ns0::References, true, nullptr);
    reference_type(ns0::NonHierarchicalReferences, "NonHierarchicalReferences", ns0::References, true, nullptr);
    reference_type(ns0::HasChild, "HasChild", ns0::HierarchicalReferences, true, nullptr);
    reference_type(ns0::Organizes, "Organizes", ns0::HierarchicalReferences, false, "OrganizedBy");
    reference_type(ns0::Aggregates, "Aggregates", ns0::HasChild, true, nullptr);
    reference_type(ns0::HasSubtype, "HasSubtype", ns0::HasChild, false, "SubtypeOf");
    reference_type(ns0::HasComponent, "HasComponent", ns0::Aggregates, false, "ComponentOf");
    reference_type(ns0::HasProperty, "HasProperty", ns0::Aggregates, false, "PropertyOf");
    reference_type(ns0::HasTypeDefinition, "HasTypeDefinition", ns0::NonHierarchicalReferences, false,
                   "TypeDefinitionOf");

    // The top of each type tree has no supertype to hang from, so it is placed in its folder by
    // hand; its subtypes then reach it through HasSubtype.
    Node base_object = type(ns0::BaseObjectType, NodeClass::object_type, "BaseObjectType", 0, false);
    base_object.references.push_back({n0(ns0::Organizes), false, n0(ns0::ObjectTypesFolder)});
    insert_locked(std::move(base_object));
    insert_locked(type(ns0::FolderType, NodeClass::object_type, "FolderType", ns0::BaseObjectType, false));
    insert_locked(type(ns0::ServerType, NodeClass::object_type, "ServerType", ns0::BaseObjectType, false));
    Node base_variable = type(ns0::BaseVariableType, NodeClass::variable_type, "BaseVariableType", 0, true);
    base_variable.references.push_back({n0(ns0::Organizes), false, n0(ns0::VariableTypesFolder)});
    insert_locked(std::move(base_variable));
    insert_locked(type(ns0::BaseDataVariableType, NodeClass::variable_type, "BaseDataVariableType",
                       ns0::BaseVariableType, false));
    insert_locked(type(ns0::PropertyType, NodeClass::variable_type, "PropertyType", ns0::BaseVariableType, false));
    insert_locked(
        type(ns0::ServerStatusType, NodeClass::variable_type, "ServerStatusType", ns0::BaseDataVariableType, false));

    Node base_data = type(ns0::BaseDataType, NodeClass::data_type, "BaseDataType", 0, true);
    base_data.references.push_back({n0(ns0::Organizes), false, n0(ns0::DataTypesFolder)});
    insert_locked(std::move(base_data));
    // Each data type follows its supertype, since the supertype gains its forward HasSubtype
    // reference only if it is already in the map. Int32 thus comes after Integer, and Integer
    // after Number.
    insert_locked(type(ns0::Boolean, NodeClass::data_type, "Boolean", ns0::BaseDataType, false));
    insert_locked(type(ns0::Number, NodeClass::data_type, "Number", ns0::BaseDataType, true));
    insert_locked(type(ns0::Integer, NodeClass::data_type, "Integer", ns0::Number, true));
    insert_locked(type(ns0::UInteger, NodeClass::data_type, "UInteger", ns0::Number, true));
    insert_locked(type(ns0::Int32, NodeClass::data_type, "Int32", ns0::Integer, false));
    insert_locked(type(ns0::Int64, NodeClass::data_type, "Int64", ns0::Integer, false));
    insert_locked(type(ns0::UInt32, NodeClass::data_type, "UInt32", ns0::UInteger, false));
    insert_locked(type(ns0::UInt64, NodeClass::data_type, "UInt64", ns0::UInteger, false));
    insert_locked(type(ns0::Double, NodeClass::data_type, "Double", ns0::Number, false));
    insert_locked(type(ns0::String, NodeClass::data_type, "String", ns0::BaseDataType, false));
    insert_locked(type(ns0::DateTime, NodeClass::data_type, "DateTime", ns0::BaseDataType, false));
    insert_locked(type(ns0::Structure, NodeClass::data_type, "Structure", ns0::BaseDataType, true));
    insert_locked(type(ns0::Enumeration, NodeClass::data_type, "Enumeration", ns0::BaseDataType, true));
    insert_locked(type(ns0::ServerStatusDataType, NodeClass::data_type, "ServerStatusDataType", ns0::Structure, false));
    insert_locked(type(ns0::ServerState, NodeClass::data_type, "ServerState", ns0::Enumeration, false));

    Node server = make(ns0::Server, NodeClass::object, "Server");
    server.references.push_back({n0(ns0::HasTypeDefinition), true, n0(ns0::ServerType)});
    server.references.push_back({n0(ns0::Organizes), false, n0(ns0::ObjectsFolder)});
    insert_locked(std::move(server));
    // A rank of 1 means an array of one dimension and -1 a scalar, as OPC UA defines it. Both
    // timestamps come from a single clock reading, so a fresh value shows them equal.
    auto variable = [&](std::uint32_t id, const char* name, std::uint32_t parent, std::uint32_t reference,
                        std::uint32_t type_definition, std::uint32_t data_type, Variant value, std::int32_t rank) {
        Node n = make(id, NodeClass::variable, name);
        n.references.push_back({n0(ns0::HasTypeDefinition), true, n0(type_definition)});
        n.references.push_back({n0(reference), false, n0(parent)});
        n.data_type = n0(data_type);
        n.value_rank = rank;
        n.value.value = std::move(value);
        n.value.status = StatusCode{};
        n.value.source_timestamp = DateTime::now();
        n.value.server_timestamp = n.value.source_timestamp;
        insert_locked(std::move(n));
    };
    variable(ns0::NamespaceArray, "NamespaceArray", ns0::Server, ns0::HasProperty, ns0::PropertyType, ns0::String,
             Variant::array(BuiltinType::string, {Scalar(UaString("http://opcfoundation.org/UA/"))}), 1);
    // Starts out empty; the Server constructor writes the application URI into it when one is
    // configured.
    variable(ns0::ServerArray, "ServerArray", ns0::Server, ns0::HasProperty, ns0::PropertyType, ns0::String,
             Variant::array(BuiltinType::string, {}), 1);
    // The stored value stays empty because read_item builds the status structure anew at each
    // read. Likewise CurrentTime below is replaced by the clock when read, while StartTime is used
    // as stored.
    variable(ns0::ServerStatus, "ServerStatus", ns0::Server, ns0::HasComponent, ns0::ServerStatusType,
             ns0::ServerStatusDataType, Variant(), -1);
    variable(ns0::ServerStatusStartTime, "StartTime", ns0::ServerStatus, ns0::HasComponent, ns0::BaseDataVariableType,
             ns0::DateTime, Variant::scalar(DateTime::now()), -1);
    variable(ns0::ServerStatusCurrentTime, "CurrentTime", ns0::ServerStatus, ns0::HasComponent,
             ns0::BaseDataVariableType, ns0::DateTime, Variant::scalar(DateTime::now()), -1);
    variable(ns0::ServerStatusState, "State", ns0::ServerStatus, ns0::HasComponent, ns0::BaseDataVariableType,
             ns0::ServerState, Variant::scalar(std::int32_t{0}), -1);
    Node diagnostics = make(ns0::ServerDiagnostics, NodeClass::object, "ServerDiagnostics");
    diagnostics.references.push_back({n0(ns0::HasTypeDefinition), true, n0(ns0::BaseObjectType)});
    diagnostics.references.push_back({n0(ns0::HasComponent), false, n0(ns0::Server)});
    insert_locked(std::move(diagnostics));
    Node summary = make(ns0::ServerDiagnosticsSummary, NodeClass::object, "ServerDiagnosticsSummary");
    summary.references.push_back({n0(ns0::HasTypeDefinition), true, n0(ns0::BaseObjectType)});
    summary.references.push_back({n0(ns0::HasComponent), false, n0(ns0::ServerDiagnostics)});
    insert_locked(std::move(summary));
    variable(ns0::CurrentSessionCount, "CurrentSessionCount", ns0::ServerDiagnosticsSummary, ns0::HasComponent,
             ns0::BaseDataVariableType, ns0::UInt32, Variant::scalar(std::uint32_t{0}), -1);
}

// Adding a known URI again returns its existing index and changes nothing. New URIs go at the end,
// so indexes already handed out in node ids stay valid; the first one added gets index 1. It locks
// unconditionally, so it must not be called from within update().
std::uint16_t AddressSpace::add_namespace(const std::string& uri) {
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < namespaces_.size(); ++i) {
        if (namespaces_[i] == uri) return static_cast<std::uint16_t>(i);
    }
    namespaces_.push_back(uri);
    // The NamespaceArray variable repeats namespaces_ for clients, so it is rebuilt in full under
    // the same lock and readers never see the two disagree.
    std::vector<Scalar> items;
    for (const auto& ns : namespaces_) items.emplace_back(UaString(ns));
    DataValue v;
    v.value = Variant::array(BuiltinType::string, std::move(items));
    v.status = StatusCode{};
    v.source_timestamp = DateTime::now();
    v.server_timestamp = v.source_timestamp;
    // The _locked form is needed here: write_value would try to take the mutex this thread already
    // holds.
    write_value_locked(n0(ns0::NamespaceArray), std::move(v));
    return static_cast<std::uint16_t>(namespaces_.size() - 1);
}

std::optional<std::uint16_t> AddressSpace::namespace_index(const std::string& uri) const {
    std::shared_lock lock(mutex_);
    for (std::size_t i = 0; i < namespaces_.size(); ++i) {
        if (namespaces_[i] == uri) return static_cast<std::uint16_t>(i);
    }
    return std::nullopt;
}

std::vector<std::string> AddressSpace::namespaces() const {
    std::shared_lock lock(mutex_);
    return namespaces_;
}

// May be called from inside update(), where the exclusive lock already covers the lookup and a
// second lock on the same thread would not be allowed.
bool AddressSpace::exists(const NodeId& id) const {
    if (updating_here()) return nodes_.contains(node_id_text(id));
    std::shared_lock lock(mutex_);
    return nodes_.contains(node_id_text(id));
}

bool AddressSpace::insert(Node node) {
    if (updating_here()) return insert_locked(std::move(node));
    std::unique_lock lock(mutex_);
    return insert_locked(std::move(node));
}

// Needs the exclusive lock, because it changes existing nodes as well as adding one. A duplicate
// id returns false before anything is touched.
bool AddressSpace::insert_locked(Node node) {
    const std::string key = node_id_text(node.id);
    if (nodes_.contains(key)) return false;
    // Mirrors each reference with its direction turned: when Objects arrives with an inverse
    // Organizes to Root, Root gains a forward Organizes to Objects. A target not yet in the map is
    // skipped and gets no mirror later, while the new node keeps its own side.
    for (const auto& r : node.references) {
        auto target = nodes_.find(node_id_text(r.target));
        if (target != nodes_.end()) target->second.references.push_back({r.type, !r.forward, node.id});
    }
    // Comes after the loop, which still needs node.id and node.references; the move empties them.
    nodes_.emplace(key, std::move(node));
    return true;
}

// Hands out a copy, references and value included, so the caller can use it after the lock is
// gone; later writes do not show in it. It always locks, so it is not for use inside update().
std::optional<Node> AddressSpace::find(const NodeId& id) const {
    std::shared_lock lock(mutex_);
    auto it = nodes_.find(node_id_text(id));
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
}

StatusCode AddressSpace::set_data_type(const NodeId& id, const NodeId& data_type) {
    if (updating_here()) return set_data_type_locked(id, data_type);
    std::unique_lock lock(mutex_);
    return set_data_type_locked(id, data_type);
}

StatusCode AddressSpace::set_data_type_locked(const NodeId& id, const NodeId& data_type) {
    auto it = nodes_.find(node_id_text(id));
    if (it == nodes_.end()) return status::BadNodeIdUnknown;
    // Only variables can be changed here; a variable type also has a data type but is turned down.
    if (it->second.node_class != NodeClass::variable) return status::BadAttributeIdInvalid;
    it->second.data_type = data_type;
    return status::Good;
}

StatusCode AddressSpace::write_value(const NodeId& id, DataValue value) {
    if (updating_here()) return write_value_locked(id, std::move(value));
    std::unique_lock lock(mutex_);
    return write_value_locked(id, std::move(value));
}

// Replaces the whole DataValue, so status and timestamps are the caller's to set. On an unknown id
// or a node that is not a variable nothing changes and changes_ stays as it was.
StatusCode AddressSpace::write_value_locked(const NodeId& id, DataValue value) {
    auto it = nodes_.find(node_id_text(id));
    if (it == nodes_.end()) return status::BadNodeIdUnknown;
    if (it->second.node_class != NodeClass::variable) return status::BadAttributeIdInvalid;
    it->second.value = std::move(value);
    ++changes_;
    return status::Good;
}

// Spares later calls the text key and the lookup. The reference points straight at the map's
// element, which stays in place when an unordered_map grows and would dangle only if the node were
// erased. An unknown id or another node class gives an empty reference.
VariableRef AddressSpace::variable(const NodeId& id) {
    // Deferred, so that one function body serves both cases: the lock is taken only when this
    // thread is not already inside update().
    std::shared_lock lock(mutex_, std::defer_lock);
    if (!updating_here()) lock.lock();
    auto it = nodes_.find(node_id_text(id));
    if (it == nodes_.end() || it->second.node_class != NodeClass::variable) return VariableRef();
    return VariableRef(&it->second);
}

StatusCode AddressSpace::set_data_type(VariableRef variable, const NodeId& data_type) {
    if (!variable) return status::BadNodeIdUnknown;
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!updating_here()) lock.lock();
    variable.node_->data_type = data_type;
    return status::Good;
}

// Gives direct access to the stored value, and only inside update(), whose exclusive lock guards
// it; elsewhere the result is null. The pointer must not be used once the callback has returned.
DataValue* AddressSpace::value_to_change(VariableRef variable) {
    if (!variable || !updating_here()) return nullptr;
    // Counted when the pointer is handed out, since the write through it cannot be seen from here.
    ++changes_;
    return &variable.node_->value;
}

// The callback runs under the shared lock, so it must copy out what it wants to keep and must not
// call methods of this object that lock again.
void AddressSpace::read(const std::function<void(const std::unordered_map<std::string, Node>&)>& f) const {
    std::shared_lock lock(mutex_);
    f(nodes_);
}

// Groups several changes under one exclusive lock, so readers see either none of them or all.
// Calls must not be nested, as the inner one would wait for the lock its own thread holds.
void AddressSpace::update(const std::function<void(AddressSpace&)>& f) {
    std::unique_lock lock(mutex_);
    // Set only once the lock is held, so at most one thread is marked as the updater at a time.
    updater_.store(std::this_thread::get_id());
    f(*this);
    // A default-constructed id belongs to no running thread. It is stored before the lock is
    // released, so it cannot overwrite the mark of the next updater.
    updater_.store(std::thread::id());
}

bool AddressSpace::is_subtype(const NodeId& type, const NodeId& base) const {
    std::shared_lock lock(mutex_);
    return is_subtype_locked(type, base);
}

// Climbs from the type along its inverse HasSubtype references until it meets the base. Int32
// against BaseDataType passes Integer and Number and matches on the fourth comparison.
bool AddressSpace::is_subtype_locked(const NodeId& type, const NodeId& base) const {
    NodeId current = type;
    // The bound ends the walk even if references form a circle; a base more than 15 steps up is
    // not found.
    for (int depth = 0; depth < 16; ++depth) {
        // Compared before the lookup, so a type counts as its own subtype even if it is not in the
        // map.
        if (current == base) return true;
        auto it = nodes_.find(node_id_text(current));
        if (it == nodes_.end()) return false;
        const NodeId* parent = nullptr;
        for (const auto& r : it->second.references) {
            // Inverse references lead to the supertype; the forward ones lead to subtypes and
            // would send the walk downwards. With several supertypes the last one listed is
            // followed.
            if (!r.forward && r.type == n0(ns0::HasSubtype)) parent = &r.target;
        }
        if (parent == nullptr) return false;
        current = *parent;
    }
    return false;
}

}  // namespace kelm::opcua
