// A catalogue install's download of an 8 MiB package from a loopback
// catalogue (catalogue, origin check, download, checksum, reading) against
// a plain HTTP client download of the same bytes, as a ratio; and the
// installed listing with 100 packages, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/routes/packages.hpp"
#include "core/hash.hpp"
#include "net/http_client.hpp"
#include "packages/bundle_source.hpp"
#include "packages/package_index.hpp"
#include "packages/packages_settings.hpp"
#include "test_support/loopback_http_server.hpp"

namespace {

using nlohmann::json;
namespace packages = kelm::packages;

constexpr int kRuns = 7;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy and needs at least one value. With seven samples it returns the fourth
// smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The filler length sets the size of the package: the description becomes that many letters, each
// one byte in the JSON text, while the rest stays small. The same shape serves the large download
// and the 100 small packages.
json payload(const std::string& name, std::size_t filler) {
    return {{"manifest",
             {{"name", name},
              {"version", "1.0.0"},
              {"title", "Bench"},
              {"description", "A bench package."},
              {"author", "Bench"},
              {"license", "MIT"},
              {"requires", "2.0.0"}}},
            {"contents",
             {{"subflows",
               {{{"id", "pass"},
                 {"title", "Pass"},
                 {"description", std::string(filler, 'd')},
                 {"nodes", {{{"id", "in"}, {"type", "subflow_in"}}, {{"id", "out"}, {"type", "subflow_out"}}}},
                 {"edges", {{{"from", "in"}, {"to", "out"}}}}}}}}}};
}

}  // namespace

int main() {
    packages::Envelope envelope;
    envelope.format = std::string(packages::kPackageFormat);
    // The filler is 8,388,608 - 2,048 = 8,386,560 bytes. The 2 KiB held back leave room for the
    // manifest and the JSON around the description, so the file comes out close to 8 MiB.
    envelope.payload = payload("com.example.bench", 8 * 1024 * 1024 - 2048);
    const std::string file = packages::envelope_file_text(envelope);
    // The checksum covers exactly the text that the server sends, so the file must be final before
    // this line. The download path is relative and carries no host.
    const std::string listing =
        json{{"packages", {{{"name", "com.example.bench"}, {"version", "1.0.0"}, {"sha256", kelm::core::sha256_hex(file)},
                            {"download", "/files/bench.json"}}}}}
            .dump();
    // Every target except /catalogue is answered with the package file. The handler refers to both
    // texts by reference, so they are declared before the server and outlive it.
    kelm::net::testing::LoopbackHttpServer server([&](const kelm::net::testing::SeenRequest& r) {
        return r.target == "/catalogue" ? kelm::net::testing::CannedReply{200, listing}
                                        : kelm::net::testing::CannedReply{200, file};
    });
    kelm::release::PackagesConfig settings;
    // The server's address is known only once it exists, so the settings follow it. They must also
    // be in place before resolve_bundle, which is given a package name but no catalogue address.
    settings.catalogue_url = server.url() + "/catalogue";
    packages::set_packages_settings(settings);

    std::vector<double> resolved, plain;
    for (int run = 0; run < kRuns; ++run) {
        auto start = std::chrono::steady_clock::now();
        // No version is requested, and the catalogue lists just one.
        auto got = packages::resolve_bundle({.name = "com.example.bench", .version = std::nullopt, .bundle = std::nullopt});
        resolved.push_back(ms_since(start));
        if (!got) std::fprintf(stderr, "resolve: %s\n", got.error().text().c_str());

        start = std::chrono::steady_clock::now();
        // Building the client is part of the measured time, and each run builds a new one, so no
        // run profits from a connection kept by an earlier one. The body is neither hashed nor
        // parsed here.
        auto client = kelm::net::HttpClient::build(kelm::net::client_builder()).value();
        kelm::net::HttpRequest request;
        request.url = server.url() + "/files/bench.json";
        const auto outcome = client->send(request);
        // The time is stored before the outcome is examined, so a failed download shows up on
        // stderr but still enters the median.
        plain.push_back(ms_since(start));
        if (!outcome.response) std::fprintf(stderr, "download: %s\n", outcome.detail.c_str());
    }

    // 100 installed packages, one sub-flow each, as the index holds them.
    packages::PackageMap map;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "com.example.p" + std::to_string(i);
        packages::Envelope small;
        small.format = std::string(packages::kPackageFormat);
        small.payload = payload(name, 32);
        auto installed = std::make_shared<packages::InstalledPackage>();
        auto read = packages::Payload::from_envelope(small).value();
        // The manifest is copied out first because the payload is moved away a few lines below;
        // swapping the two would record a moved-from manifest.
        installed->record.manifest = read.manifest;
        installed->record.trust = "unsigned";
        installed->record.sha256 = std::string(64, '0');
        installed->record.source = "upload";
        installed->record.installed_by = "bench";
        installed->payload = std::make_shared<const packages::Payload>(std::move(read));
        map.emplace(name, std::move(installed));
    }
    // The listing call takes no arguments, so the index has to be placed in the shared slot
    // beforehand. This index gets its packages from the map and is given no directory, unlike one
    // opened over a data directory.
    packages::package_index_slot().replace(std::make_shared<packages::PackageIndex>(std::nullopt, std::move(map)));
    std::vector<double> listed;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const auto reply = kelm::api::routes::PackagesApi::list_installed();
        listed.push_back(ms_since(start));
        // Guards the figure: a count other than 100 means that the listing did not read the index
        // installed above.
        if (reply.body["packages"].size() != 100) std::fprintf(stderr, "listing: %zu\n", reply.body["packages"].size());
    }

    std::printf("%-44s %10s\n", "median of 7", "ms");
    std::printf("%-44s %10.1f\n", "catalogue install source, 8 MiB", median(resolved));
    std::printf("%-44s %10.1f\n", "plain download, same bytes", median(plain));
    // 60 ms against 20 ms prints 3.0, meaning that the catalogue route takes three times as long
    // as the bare download.
    std::printf("%-44s %10.1f\n", "ratio", median(resolved) / median(plain));
    std::printf("%-44s %10.2f\n", "installed listing, 100 packages", median(listed));
    return 0;
}
