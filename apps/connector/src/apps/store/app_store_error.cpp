#include "apps/store/app_store_error.hpp"

#include <fmt/format.h>

namespace kelm::apps {

std::string AppStoreError::message() const {
    switch (kind) {
        case Kind::NotFound: return fmt::format("no app '{}'", text);
        case Kind::Stale: return fmt::format("the draft changed meanwhile (now revision {}); reload it", current_rev);
        case Kind::Invalid: return fmt::format("the app definition is invalid ({} error(s))", report.error_count());
        case Kind::SlugTaken: return fmt::format("the slug '{}' is used by another app", text);
        case Kind::Persist: return fmt::format("could not persist apps: {}", text);
    }
    return {};
}

}  // namespace kelm::apps
