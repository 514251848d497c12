// What the examples tests share: a small example document and installed
// packages that carry examples, set into the process-wide package index for
// the life of one test.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "packages/package_index.hpp"

namespace kelm::examples::test_support {

inline nlohmann::json example_doc(const std::string& id, const std::string& audience) {
    return nlohmann::json{{"id", id},
                          {"title", "Example " + id},
                          {"audience", audience},
                          {"purpose", "Shows things."},
                          {"description", "A source and a sink."},
                          {"runs", {{"mode", "ready"}, {"note", "Runs as is."}}},
                          {"flow", {{"nodes", nlohmann::json::array()}, {"edges", nlohmann::json::array()}}}};
}

// Packages (name to example values) in the index while it lives; those
// named in `inactive` are held as inactive.
class InstalledExamples {
public:
    explicit InstalledExamples(const std::map<std::string, std::vector<nlohmann::json>>& packages,
                               const std::set<std::string>& inactive = {}) {
        packages::PackageMap map;
        for (const auto& [name, examples] : packages) {
            auto payload = std::make_shared<packages::Payload>();
            payload->manifest.name = name;
            payload->contents.examples = examples;
            auto installed = std::make_shared<packages::InstalledPackage>();
            installed->record.manifest = payload->manifest;
            if (inactive.contains(name)) installed->inactive = "bundle file changed on disk since install";
            installed->payload = std::move(payload);
            map.emplace(name, std::move(installed));
        }
        packages::package_index_slot().replace(std::make_shared<packages::PackageIndex>(std::nullopt, std::move(map)));
    }
    ~InstalledExamples() { packages::package_index_slot().replace(std::make_shared<packages::PackageIndex>()); }
    InstalledExamples(const InstalledExamples&) = delete;
    InstalledExamples& operator=(const InstalledExamples&) = delete;
};

}  // namespace kelm::examples::test_support
