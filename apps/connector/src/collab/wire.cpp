/*
 * Picks known members out of client JSON and rebuilds them, so a member of the wrong shape becomes
 * none, null or an empty list instead of an exception. Lookups go through find and a type check
 * before the value is taken. clean_presence starts from a fresh object and fills it through the
 * helpers above it, which leaves unknown members behind.
 */
#include "collab/wire.hpp"

#include <cmath>

#include "core/json_writer.hpp"

namespace kelm::collab {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxPresenceIdBytes = 128;
constexpr std::size_t kMaxPresenceIds = 500;
constexpr std::size_t kMaxChangeIdBytes = 64;

// The bound is exclusive: 999999999 passes, 1e9 does not. Callers use this mostly as a check and
// copy the original JSON number afterwards.
std::optional<double> usable_number(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v) || std::fabs(v) >= 1e9) return std::nullopt;
    return v;
}

json sanitize_id_list(const json& selection, const char* name) {
    json out = json::array();
    auto it = selection.find(name);
    if (it == selection.end() || !it->is_array()) return out;
    for (const auto& id : *it) {
        // The cap counts ids kept, not entries seen, so skipped entries do not use it up.
        if (out.size() == kMaxPresenceIds) break;
        if (id.is_string() && id.get_ref<const std::string&>().size() <= kMaxPresenceIdBytes) out.push_back(id);
    }
    return out;
}

// Null stands alike for missing, not a string, empty and too long.
json short_id(const json& message, const char* name) {
    auto it = message.find(name);
    if (it == message.end() || !it->is_string()) return nullptr;
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty() || s.size() > kMaxPresenceIdBytes) return nullptr;
    return s;
}

// The member as given, numbers kept as the client wrote them.
json number_member(const json& object, const char* name) {
    // at() throws on a missing key, so call this after usable_number has passed the same name.
    return object.at(name);
}

}  // namespace

std::string collab_error(std::string_view code, std::string_view message) {
    return core::to_json_text(json{{"type", "error"}, {"code", code}, {"message", message}});
}

HelloPosition read_hello(const json& message) {
    HelloPosition p;
    if (!message.is_object()) return p;
    if (auto it = message.find("epoch"); it != message.end() && it->is_string()) p.epoch = it->get<std::string>();
    // Parsed 4 is stored as unsigned, -1 as signed and 1.5 as a float, so the last two leave seq
    // unset.
    if (auto it = message.find("seq"); it != message.end() && it->is_number_unsigned())
        p.seq = it->get<std::uint64_t>();
    return p;
}

std::optional<std::string> read_cid(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("cid");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    const auto& cid = it->get_ref<const std::string&>();
    if (cid.size() > kMaxChangeIdBytes) return std::nullopt;
    return cid;
}

json clean_presence(const json& message) {
    static const json empty = json::object();
    // The fallback is static so that this reference stays valid; a message that is not an object
    // still yields the five members, null or with empty lists.
    const json& m = message.is_object() ? message : empty;
    json out = json::object();

    json cursor = nullptr;
    if (auto it = m.find("cursor"); it != m.end() && it->is_object()) {
        // A cursor needs both coordinates; with one unusable the whole cursor is null.
        if (usable_number(*it, "x") && usable_number(*it, "y"))
            cursor = json{{"x", number_member(*it, "x")}, {"y", number_member(*it, "y")}};
    }
    out["cursor"] = std::move(cursor);

    json selection{{"nodes", json::array()}, {"edges", json::array()}};
    if (auto it = m.find("selection"); it != m.end() && it->is_object()) {
        selection["nodes"] = sanitize_id_list(*it, "nodes");
        selection["edges"] = sanitize_id_list(*it, "edges");
    }
    out["selection"] = std::move(selection);

    out["editing"] = short_id(m, "editing");
    out["flow"] = short_id(m, "flow");

    json view = nullptr;
    if (auto it = m.find("view"); it != m.end() && it->is_object()) {
        auto zoom = usable_number(*it, "zoom");
        // The zoom test is on the value as well as its presence: 0 and -1 are usable numbers but
        // drop the view.
        if (usable_number(*it, "x") && usable_number(*it, "y") && zoom && *zoom > 0)
            view = json{
                {"x", number_member(*it, "x")}, {"y", number_member(*it, "y")}, {"zoom", number_member(*it, "zoom")}};
    }
    out["view"] = std::move(view);
    return out;
}

}  // namespace kelm::collab
