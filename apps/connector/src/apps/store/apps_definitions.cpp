#include "apps/store/apps_definitions.hpp"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/access_rules.hpp"

namespace kelm::apps {
namespace {

bool is_app_key(std::string_view key) {
    if (key.empty() || key.size() > 48) return false;
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(key.front())) return false;
    for (const char c : key)
        if (!lower_or_digit(c) && c != '-') return false;
    return true;
}

void add_errors(std::vector<std::string>& problems, std::string_view key, std::string_view which,
                const nlohmann::json& definition) {
    // A snapshot is put back as it was recorded: only errors count.
    const ValidationReport report = validate_app(definition, AppValidationEnv{});
    for (const auto& error : report.errors)
        problems.push_back(fmt::format("{} {} {}: {}", key, which, error.path, error.message));
}

}  // namespace

std::vector<std::string> apps_document_problems(const nlohmann::json& document, AppsDoc* read) {
    auto doc = read_apps_doc_value(document);
    if (!doc) return {fmt::format("apps document: {}", doc.error().with_path())};
    std::vector<std::string> problems;
    std::set<std::string, std::less<>> slugs;
    for (const auto& [key, entry] : doc->apps) {
        if (!is_app_key(key) || key != entry.id)
            problems.push_back(fmt::format("app key '{}' does not match its id '{}'", key, entry.id));
        if (!slugs.insert(entry.slug).second)
            problems.push_back(fmt::format("the slug '{}' is used twice", entry.slug));
        // An app reaches its records, its flow calls and its own roles by the
        // id inside its definition: one under another's key would let the
        // roles of this entry open that app's records.
        for (const auto& [which, definition] :
             {std::pair{"draft", &entry.draft},
              std::pair{"published definition", entry.published ? &*entry.published : nullptr}})
            if (definition != nullptr && app_id_of(*definition) != key)
                problems.push_back(
                    fmt::format("app '{}': the {}'s id '{}' is not its key", key, which, app_id_of(*definition)));
        add_errors(problems, key, "draft", entry.draft);
        if (entry.published) add_errors(problems, key, "published", *entry.published);
    }
    if (read != nullptr) *read = std::move(*doc);
    return problems;
}

nlohmann::json AppsFileDefinitions::document() const {
    return store_()->to_value();
}

Result<std::optional<AppsFileDefinitions::Replaced>> AppsFileDefinitions::replace(
    const nlohmann::json& document, const std::optional<nlohmann::json>& expected) {
    AppsDoc doc;
    const auto problems = apps_document_problems(document, &doc);
    if (!problems.empty()) return fail(fmt::format("{}", fmt::join(problems, "; ")));
    const auto store = store_();
    auto writer = store->lock_writer();
    Replaced replaced{store->to_value(), nlohmann::json()};
    if (expected && replaced.before != *expected) return std::nullopt;
    if (auto saved = store->save(writer, std::move(doc)); !saved) return fail(saved.error().message());
    replaced.written = store->to_value();
    return replaced;
}

}  // namespace kelm::apps
