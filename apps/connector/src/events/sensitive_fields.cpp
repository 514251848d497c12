#include "events/sensitive_fields.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_schema_uri.hpp"

namespace kelm::events {
namespace {

struct Walk {
    const nlohmann::json& root;
    std::vector<FieldPath> found;
    std::size_t left;
    std::size_t bytes_left = kSensitivePathBytes;
    bool exhausted = false;
    // What the walk met but cannot follow, so that it could miss a field the
    // checker checks: a resource of its own below the root (its "#" means
    // that resource) or a reference out of the root.
    std::optional<std::string> unfollowable;

    // The "$anchor" names of the root, found once a reference names one.
    std::optional<std::map<std::string, const nlohmann::json*, std::less<>>> anchors;

    void index_anchors(const nlohmann::json& node, std::size_t depth) {
        if (depth > kSensitiveWalkDepth) return;
        if (node.is_object()) {
            // A dynamic anchor is a plain one to a "#" reference, as the
            // checker reads it.
            for (const char* member : {"$anchor", "$dynamicAnchor"})
                if (const auto name = node.find(member); name != node.end() && name->is_string())
                    anchors->emplace(name->get<std::string>(), &node);
            // An older draft's anchor: an `$id` of a fragment alone.
            if (const auto id = node.find("$id"); id != node.end() && id->is_string()) {
                const auto& text = id->get_ref<const std::string&>();
                if (text.size() > 1 && text.front() == '#') anchors->emplace(text.substr(1), &node);
            }
            for (const auto& [key, member] : node.items()) index_anchors(member, depth + 1);
        } else if (node.is_array()) {
            for (const auto& element : node) index_anchors(element, depth + 1);
        }
    }

    // The target of a "#..." reference inside the root, or null: a JSON
    // Pointer or an anchor name, percent-decoded first, as the schema
    // checker reads it, so that no field it checks is left out here.
    const nlohmann::json* resolve(std::string_view ref) {
        ref.remove_prefix(1);
        const std::string fragment = core::percent_decode(ref);
        if (fragment.empty()) return &root;
        if (fragment.front() != '/') {
            if (!anchors) {
                anchors.emplace();
                index_anchors(root, 0);
            }
            const auto found = anchors->find(fragment);
            return found == anchors->end() ? nullptr : found->second;
        }
        try {
            const nlohmann::json::json_pointer pointer{fragment};
            return root.contains(pointer) ? &root.at(pointer) : nullptr;
        } catch (const nlohmann::json::exception&) {
            return nullptr;
        }
    }

    void visit(const nlohmann::json& node, FieldPath& path, std::size_t depth) {
        if (exhausted || depth > kSensitiveWalkDepth || !node.is_object()) return;
        if (left == 0) {
            exhausted = true;
            return;
        }
        --left;
        // The root's own `$id` (reached again through "#") and an older
        // draft's anchor (an `$id` of a fragment alone) open no resource.
        if (&node != &root && !unfollowable)
            if (const auto id = node.find("$id");
                id != node.end() && !(id->is_string() && id->get_ref<const std::string&>().starts_with('#')))
                unfollowable = "an `$id` below the root";
        if (const auto ref = node.find("$dynamicRef"); ref != node.end() && !unfollowable)
            unfollowable = "a `$dynamicRef`";
        if (const auto flag = node.find("x-sensitive"); flag != node.end() && flag->is_boolean() && flag->get<bool>()) {
            if (path.empty()) return;
            std::size_t bytes = 0;
            for (const auto& step : path) bytes += step.member.size() + 1;
            if (bytes > bytes_left) {
                exhausted = true;
                return;
            }
            bytes_left -= bytes;
            found.push_back(path);
            return;
        }
        if (const auto ref = node.find("$ref"); ref != node.end() && ref->is_string()) {
            const auto& text = ref->get_ref<const std::string&>();
            if (text.starts_with('#')) {
                if (const auto* target = resolve(text))
                    visit(*target, path, depth + 1);
                else if (!unfollowable)
                    // An anchor deeper than the walk indexes: the checker
                    // still finds it.
                    unfollowable = fmt::format("the `$ref` \"{}\", whose target the walk does not reach", text);
            } else if (!unfollowable) {
                unfollowable = fmt::format("the `$ref` \"{}\"", text);
            }
        }
        for (const char* combinator : {"allOf", "anyOf", "oneOf"}) {
            const auto list = node.find(combinator);
            if (list == node.end() || !list->is_array()) continue;
            for (const auto& branch : *list) visit(branch, path, depth + 1);
        }
        // nlohmann's objects iterate in byte order of their keys.
        if (const auto props = node.find("properties"); props != node.end() && props->is_object()) {
            for (const auto& [name, sub] : props->items()) {
                path.push_back({name, false});
                visit(sub, path, depth + 1);
                path.pop_back();
            }
        }
        if (const auto items = node.find("items"); items != node.end()) {
            path.push_back({{}, true});
            visit(*items, path, depth + 1);
            path.pop_back();
        }
    }
};

}  // namespace

Result<std::vector<FieldPath>> sensitive_field_paths(const nlohmann::json& schema, std::size_t budget) {
    Walk walk{schema, {}, budget};
    FieldPath path;
    walk.visit(schema, path, 0);
    if (walk.exhausted) return fail("`schema` is too recursive to list its personal-data fields");
    return std::move(walk.found);
}

std::optional<std::string> unfollowed_reference(const nlohmann::json& schema) {
    Walk walk{schema, {}, kSensitiveWalkBudget};
    FieldPath path;
    walk.visit(schema, path, 0);
    return std::move(walk.unfollowable);
}

}  // namespace kelm::events
