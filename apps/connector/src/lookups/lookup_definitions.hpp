// The lookup tables as a version snapshot reads and changes them: every
// table's schema, and creating or updating one as a rollback, a promotion or
// an import puts it back.
#pragma once

#include <memory>

#include "lookups/lookup_store.hpp"
#include "release/versions/definition_stores.hpp"

namespace kelm::lookups {

class LookupDefinitions final : public release::versions::LookupSchemaStore {
public:
    explicit LookupDefinitions(std::shared_ptr<LookupStore> store) : store_(std::move(store)) {}

    Result<std::vector<release::LookupSchema>> schemas() const override;
    Result<std::optional<release::LookupSchema>> find(std::string_view name) const override;
    Result<void> upsert(const release::LookupSchema& schema) override;

private:
    std::shared_ptr<LookupStore> store_;
};

}  // namespace kelm::lookups
