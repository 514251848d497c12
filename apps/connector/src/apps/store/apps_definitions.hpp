// The app store as a version's definitions reach it: the document a deploy
// records, and the whole document a rollback, import or promotion puts back
// after checking every entry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/store/apps_file.hpp"
#include "release/versions/definition_stores.hpp"

namespace kelm::apps {

// Every problem of an apps document as a snapshot carries it: the reader's
// message alone, or per entry in key order a key that is no app id or
// differs from its id, a slug used twice and the errors of its draft and
// published definition.
std::vector<std::string> apps_document_problems(const nlohmann::json& document, AppsDoc* read = nullptr);

class AppsFileDefinitions final : public release::versions::AppsDocumentStore {
public:
    using StoreOf = std::function<std::shared_ptr<AppsFile>()>;
    // The process-wide store by default, taken anew at every call.
    explicit AppsFileDefinitions(StoreOf store = AppsFile::shared) : store_(std::move(store)) {}

    nlohmann::json document() const override;
    Result<std::optional<Replaced>> replace(const nlohmann::json& document,
                                            const std::optional<nlohmann::json>& expected) override;

private:
    StoreOf store_;
};

}  // namespace kelm::apps
