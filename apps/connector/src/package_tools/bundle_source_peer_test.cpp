// Where a package file comes from, against a catalogue stand-in on a real
// loopback socket and files the package command made: the version choice,
// the origin rule and the checksum before anything is read, the size
// limits, error statuses, redirects left unfollowed and a stalled answer.
#include "packages/bundle_source.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/hash.hpp"
#include "package_tools/package_inspect.hpp"
#include "package_tools/package_tools_test_support.hpp"
#include "packages/canonical_json.hpp"
#include "packages/packages_settings.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::package_tools::bundle_source_test {
namespace {

using net::testing::CannedReply;
using net::testing::LoopbackHttpServer;
using nlohmann::json;
using packages::Envelope;
using packages::PackageRequest;
using testing::PackageBench;
namespace fs = std::filesystem;

// Several expected error texts below spell this name out instead of using the constant, so a
// change here has to be made in them as well.
constexpr const char* kName = "com.acme.pack";
// Relative download links are resolved against this path, and its last segment drops out: the link
// "f/1.10.0" becomes "/api/f/1.10.0", not "/api/packages/f/1.10.0".
constexpr const char* kCataloguePath = "/api/packages";

// A file of a version, told apart from the others by its description.
struct File {
    std::string text;
    std::string sha256;
};

// Builds a signed package with one subflow. The tag is appended to the description, so two files
// of the same name and version still differ in bytes and in checksum, and the resolved envelope
// shows which of them was taken.
File package_file(PackageBench& bench, const std::string& version, const std::string& tag = "",
                  const std::string& name = kName) {
    auto doc = testing::package_doc(name, version);
    doc["manifest"]["description"] = "Things for tests." + tag;
    doc["subflows"].push_back(testing::passing_subflow("enrich"));
    const Envelope envelope = bench.file(doc);
    const std::string text = packages::envelope_file_text(envelope);
    // The checksum covers exactly the text that gets served. Any reformatting between this point
    // and the server would make each listing built from it wrong.
    return File{text, core::sha256_hex(text)};
}

// A server answering from a table of paths, changeable while it runs.
class Stand {
public:
    Stand()
        : server_([this](const net::testing::SeenRequest& request) {
              // The lookup and the copy of the reply happen under the lock, because serve() may
              // change the table while the server is answering. A path with no entry gets a 404,
              // which one setup below relies on by serving nothing at all.
              std::lock_guard lock(mutex_);
              auto it = replies_.find(request.target);
              return it == replies_.end() ? CannedReply{404, "no such file", {}} : it->second;
          }) {}

    // A second call for the same path replaces the first reply. Setups use this to let single()
    // build a good catalogue and then swap in a bad answer for the download.
    void serve(const std::string& path, CannedReply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }
    std::string url() const { return server_.url(); }
    // Targets come back in the order the server recorded them, including requests that were
    // answered 404 or left hanging, so a test can compare the whole sequence of fetches.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& seen : server_.requests()) out.push_back(seen.target);
        return out;
    }
    std::vector<net::testing::SeenRequest> requests() const { return server_.requests(); }

private:
    std::mutex mutex_;
    std::map<std::string, CannedReply> replies_;
    // Declared last on purpose: the handler uses mutex_ and replies_, so both must be constructed
    // before the server starts and must outlive it. Members are destroyed in reverse order, which
    // stops the server first.
    LoopbackHttpServer server_;
};

// One setup: what the stand-ins serve and what is asked of them.
struct World {
    Stand catalogue;
    Stand other;  // a second server: other port, redirect target
    // Holds the server's port, which is known only once the server runs. Expected texts that
    // contain it are therefore built from the World and not written as constants.
    std::string catalogue_url() const { return catalogue.url() + kCataloguePath; }
};

json listing(const json& entries) {
    return json{{"packages", entries}};
}

// What one setup must lead to. With an empty code the text is ignored and the description tag is
// checked; with a code set it is the other way round. The fetched list is compared in both
// situations.
struct Want {
    std::string code;  // empty: resolved
    // A text in angle brackets, such as "<timeout>", is a marker: the loop at the end of the test
    // then checks a fixed beginning, because the rest of the message varies.
    std::string text;  // the whole error text
    std::string description_tag;  // of the file resolved
    // An empty list is a real expectation: the catalogue server must not have been contacted.
    std::vector<std::string> fetched;  // the catalogue server's targets, in order
};

// One row of the table. The trailing members have defaults, so a row names a catalogue URL or a
// time-out only where it needs its own.
struct Case {
    std::string label;
    // Fills the stand-ins and returns the request.
    std::function<PackageRequest(World&, PackageBench&)> setup;
    // Called after the resolve with the same World that setup filled, so that ports in the
    // expected text match those of the running servers.
    std::function<Want(const World&)> want;
    // The marker is an unlikely character and not an empty string because a blank URL is itself
    // one of the setups and must reach the settings unchanged.
    std::string catalogue_url_override = "\x01";  // "\x01": the stand-in's
    // Generous, so that a slow machine does not fail the ordinary setups; the stalled answer
    // overrides it with 300 ms.
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

// Without a version the resolver has to pick one from the listing; with one it must find that
// exact text.
PackageRequest by_name(std::optional<std::string> version = std::nullopt) {
    return PackageRequest{.name = kName, .version = std::move(version), .bundle = std::nullopt};
}

// A catalogue listing one file at `link`, served at `path`.
PackageRequest single(World& w, PackageBench& bench, const std::string& link, const std::string& path,
                      const std::string& tag = "") {
    // The link in the listing and the path the file is served at are separate arguments. A setup
    // can list a link to somewhere else while a good file waits on the catalogue server, and the
    // recorded targets then prove that a refused link was not fetched in some other way.
    const File file = package_file(bench, "1.0.0", tag);
    w.catalogue.serve(kCataloguePath, {200, listing(json::array({{{"name", kName},
                                                                   {"version", "1.0.0"},
                                                                   {"sha256", file.sha256},
                                                                   {"download", link}}}))
                                                 .dump()});
    w.catalogue.serve(path, {200, file.text});
    // The request returned asks for no version. Callers that want another request discard it and
    // build their own.
    return by_name();
}

TEST(BundleSource, CatalogueSetupsAndTheirAnswers) {
    PackageBench bench;
    const std::string refused_host = "points to another host";
    const std::vector<Case> cases = {
        {"offline: nothing is fetched", [](World&, PackageBench&) { return by_name(); },
         [](const World&) {
             // The URL in this row is two spaces, so a blank setting counts as no catalogue, just
             // like an empty one.
             return Want{"catalogue_unavailable",
                         "no catalogue is configured (packages.catalogue_url is empty): install from a file", "", {}};
         },
         "  "},
        {"name with bundle is refused before the catalogue",
         [](World&, PackageBench&) {
             // The bundle is an empty object, yet the request is still refused for giving both:
             // presence counts here, not content. The catalogue URL is configured, so the empty
             // fetch list shows that the check comes before any request.
             return PackageRequest{.name = kName, .version = std::nullopt, .bundle = json::object()};
         },
         [](const World&) {
             return Want{"malformed",
                         "give either `name` (+ optional `version`) from the catalogue, or a `bundle` file, not both",
                         "", {}};
         }},
        {"a version alone is refused the same way",
         [](World&, PackageBench&) {
             // Neither a name nor a bundle is given, so the version has nothing to apply to. The
             // refusal is the same as for giving both.
             return PackageRequest{.name = std::nullopt, .version = "1.0.0", .bundle = std::nullopt};
         },
         [](const World&) {
             return Want{"malformed",
                         "give either `name` (+ optional `version`) from the catalogue, or a `bundle` file, not both",
                         "", {}};
         }},
        {"the greatest readable version: 1.10.0 over 1.2.0 and junk",
         [](World& w, PackageBench& bench) {
             // Versions must compare number by number: 10 is greater than 2, while as plain text
             // "1.10.0" would sort before "1.2.0". The entry's own version says 1.2.0, which must
             // not win over the longer list, and the unreadable "junk" must be skipped without
             // spoiling the rest.
             const File v12 = package_file(bench, "1.2.0", " 1.2");
             const File v110 = package_file(bench, "1.10.0", " 1.10");
             w.catalogue.serve(kCataloguePath,
                               {200, listing(json::array({{{"name", kName},
                                                           {"version", "1.2.0"},
                                                           {"versions",
                                                            {{{"version", "1.2.0"}, {"sha256", v12.sha256}, {"download", "f/1.2.0"}},
                                                             {{"version", "1.10.0"}, {"sha256", v110.sha256}, {"download", "f/1.10.0"}},
                                                             {{"version", "junk"}, {"sha256", "x"}, {"download", "f/junk"}}}}}}))
                                         .dump()});
             // Both files are served, so a wrong choice would resolve without error and show up in
             // the description and in the fetched targets.
             w.catalogue.serve("/api/f/1.2.0", {200, v12.text});
             w.catalogue.serve("/api/f/1.10.0", {200, v110.text});
             return by_name();
         },
         [](const World&) {
             return Want{"", "", " 1.10", {kCataloguePath, "/api/f/1.10.0"}};
         }},
        {"of two equal versions the later one",
         [](World& w, PackageBench& bench) {
             // Same version, different tags: the two files have different checksums and paths, so
             // the result tells which list position was used.
             const File first = package_file(bench, "1.1.0", " first");
             const File second = package_file(bench, "1.1.0", " second");
             w.catalogue.serve(kCataloguePath,
                               {200, listing(json::array({{{"name", kName},
                                                           {"versions",
                                                            {{{"version", "1.1.0"}, {"sha256", first.sha256}, {"download", "/a"}},
                                                             {{"version", "1.1.0"}, {"sha256", second.sha256}, {"download", "/b"}}}}}}))
                                         .dump()});
             w.catalogue.serve("/a", {200, first.text});
             w.catalogue.serve("/b", {200, second.text});
             return by_name();
         },
         [](const World&) {
             return Want{"", "", " second", {kCataloguePath, "/b"}};
         }},
        // A signed file, but not the one the listing names.
        {"another package served in the listed one's place",
         [](World& w, PackageBench& bench) {
             // The listed checksum is that of the wrong package, so the checksum test passes. The
             // refusal has to come from comparing the name inside the file with the name asked
             // for.
             const File other = package_file(bench, "1.0.0", "", "com.acme.other");
             w.catalogue.serve(
                 kCataloguePath,
                 {200,
                  listing(json::array(
                              {{{"name", kName}, {"version", "1.0.0"}, {"sha256", other.sha256}, {"download", "/dl"}}}))
                      .dump()});
             w.catalogue.serve("/dl", {200, other.text});
             return by_name();
         },
         [](const World&) {
             return Want{"catalogue_unavailable",
                         "the catalogue served com.acme.other 1.0.0 for com.acme.pack 1.0.0; refused",
                         "",
                         {kCataloguePath, "/dl"}};
         }},
        {"an older release served for the version asked for",
         [](World& w, PackageBench& bench) {
             // The same idea for the version: the checksum fits the 1.0.0 file, but the listing
             // calls it 2.0.0. Without a look at the manifest, an old release could be installed
             // under a newer number.
             const File older = package_file(bench, "1.0.0");
             w.catalogue.serve(
                 kCataloguePath,
                 {200,
                  listing(json::array(
                              {{{"name", kName}, {"version", "2.0.0"}, {"sha256", older.sha256}, {"download", "/dl"}}}))
                      .dump()});
             w.catalogue.serve("/dl", {200, older.text});
             return by_name("2.0.0");
         },
         [](const World&) {
             return Want{"catalogue_unavailable",
                         "the catalogue served com.acme.pack 1.0.0 for com.acme.pack 2.0.0; refused",
                         "",
                         {kCataloguePath, "/dl"}};
         }},
        {"1.0 does not find 1.0.0",
         [](World& w, PackageBench& bench) {
             // Used for its served catalogue; the returned request is dropped in favour of one
             // asking for "1.0". The version asked for is matched as text, so no missing part is
             // filled in with a zero, and nothing is downloaded.
             single(w, bench, "/dl", "/dl");
             return by_name("1.0");
         },
         [](const World&) {
             return Want{"catalogue_unavailable", "the catalogue has no version 1.0 of 'com.acme.pack'", "",
                         {kCataloguePath}};
         }},
        {"an exact version text is found; an empty versions list is the entry itself",
         [](World& w, PackageBench& bench) {
             // With an empty `versions` array the entry's own version, sha256 and download are
             // used, as if the key were absent.
             const File file = package_file(bench, "1.0.0", " exact");
             w.catalogue.serve(kCataloguePath, {200, listing(json::array({{{"name", kName},
                                                                            {"version", "1.0.0"},
                                                                            {"versions", json::array()},
                                                                            {"sha256", file.sha256},
                                                                            {"download", "files/pack.json"}}}))
                                                         .dump()});
             w.catalogue.serve("/api/files/pack.json", {200, file.text});
             return by_name("1.0.0");
         },
         [](const World&) {
             return Want{"", "", " exact", {kCataloguePath, "/api/files/pack.json"}};
         }},
        {"an absolute path fetches from the catalogue's host",
         [](World& w, PackageBench& bench) { return single(w, bench, "/dl/pack.json", "/dl/pack.json", " abs"); },
         [](const World&) {
             // A leading slash replaces the whole catalogue path, so the target is "/dl/pack.json"
             // without "/api" in front.
             return Want{"", "", " abs", {kCataloguePath, "/dl/pack.json"}};
         }},
        {"the catalogue's own origin written out in full",
         [](World& w, PackageBench& bench) {
             // Scheme, host and port all equal the catalogue's, so a complete URL is as good as a
             // relative one.
             return single(w, bench, w.catalogue.url() + "/dl/full.json", "/dl/full.json", " full");
         },
         [](const World&) {
             return Want{"", "", " full", {kCataloguePath, "/dl/full.json"}};
         }},
        {"another host is refused",
         [](World& w, PackageBench& bench) {
             const std::string port = w.catalogue.url().substr(w.catalogue.url().rfind(':'));
             return single(w, bench, "http://localhost" + port + "/dl", "/dl");
         },
         [](const World& w) {
             const std::string port = w.catalogue.url().substr(w.catalogue.url().rfind(':'));
             return Want{"catalogue_unavailable",
                         "the download of com.acme.pack 1.0.0 points to another host (http://localhost" + port +
                             "/dl); refused",
                         "", {kCataloguePath}};
         }},
        {"another port is refused and its server never asked",
         [](World& w, PackageBench& bench) { return single(w, bench, w.other.url() + "/dl", "/dl"); },
         [](const World& w) {
             // Host and scheme match here and the port differs, which is enough for a refusal. The
             // check at the end of the loop confirms that the second server received no request.
             return Want{"catalogue_unavailable",
                         "the download of com.acme.pack 1.0.0 points to another host (" + w.other.url() +
                             "/dl); refused",
                         "", {kCataloguePath}};
         }},
        {"another scheme on the same host and port is refused",
         [](World& w, PackageBench& bench) {
             // Dropping the first four characters removes "http" and leaves "://host:port", so the
             // new link differs from the catalogue in its scheme alone.
             return single(w, bench, "https" + w.catalogue.url().substr(4) + "/dl", "/dl");
         },
         [](const World& w) {
             return Want{"catalogue_unavailable",
                         "the download of com.acme.pack 1.0.0 points to another host (https" +
                             w.catalogue.url().substr(4) + "/dl); refused",
                         "", {kCataloguePath}};
         }},
        {"a file: link is refused",
         [](World& w, PackageBench& bench) { return single(w, bench, "file:///etc/passwd", "/dl"); },
         [](const World&) {
             // The link is quoted in the message as listed. A file: URL names a path on the local
             // machine, so it must be turned down before any fetch is tried.
             return Want{"catalogue_unavailable",
                         "the download of com.acme.pack 1.0.0 points to another host (file:///etc/passwd); refused",
                         "", {kCataloguePath}};
         }},
        {"an ftp: link is refused",
         [](World& w, PackageBench& bench) {
             // Keeps the catalogue's address and port so that the scheme is the one difference
             // left to refuse.
             return single(w, bench, "ftp://127.0.0.1" + w.catalogue.url().substr(w.catalogue.url().rfind(':')) + "/dl",
                           "/dl");
         },
         [](const World& w) {
             return Want{"catalogue_unavailable",
                         "the download of com.acme.pack 1.0.0 points to another host (ftp://127.0.0.1" +
                             w.catalogue.url().substr(w.catalogue.url().rfind(':')) + "/dl); refused",
                         "", {kCataloguePath}};
         }},
        {"an upper-case checksum never matches",
         [](World& w, PackageBench& bench) {
             const File file = package_file(bench, "1.0.0");
             std::string upper = file.sha256;
             // The cast to unsigned char is required: std::toupper has undefined behaviour for
             // negative values other than EOF, and plain char may be signed.
             for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             w.catalogue.serve(kCataloguePath, {200, listing(json::array({{{"name", kName},
                                                                            {"version", "1.0.0"},
                                                                            {"sha256", upper},
                                                                            {"download", "/dl"}}}))
                                                         .dump()});
             // The file itself is the right one, so the refusal is due to letter case alone. The
             // path still appears in the fetched list, because the checksum can be computed only
             // after the download.
             w.catalogue.serve("/dl", {200, file.text});
             return by_name();
         },
         [](const World&) {
             return Want{"catalogue_unavailable", "<checksum>", "", {kCataloguePath, "/dl"}};
         }},
        {"a catalogue over 4 MiB",
         [](World& w, PackageBench&) {
             std::string big = listing(json::array()).dump();
             // The padding goes after the opening brace, so the text stays valid JSON. It is
             // 4,194,304 spaces plus the 15 bytes of {"packages":[]}, which is 15 over the limit;
             // size is the sole ground for refusal.
             big.insert(1, std::string(4 * 1024 * 1024, ' '));
             w.catalogue.serve(kCataloguePath, {200, big});
             return by_name();
         },
         [](const World& w) {
             return Want{"catalogue_unavailable", w.catalogue_url() + " is larger than 4 MiB", "", {kCataloguePath}};
         }},
        {"a download of 8,389,633 bytes is cut off",
         [](World& w, PackageBench&) {
             // 8 MiB is 8,388,608 bytes, so this is 1,025 over. The next setup is 392 over and
             // still gets through the download, so the transfer limit lies slightly above 8 MiB,
             // between these two sizes.
             const std::string bytes(8'389'633, 'x');
             w.catalogue.serve(kCataloguePath, {200, listing(json::array({{{"name", kName},
                                                                            {"version", "1.0.0"},
                                                                            {"sha256", core::sha256_hex(bytes)},
                                                                            {"download", "/big"}}}))
                                                         .dump()});
             w.catalogue.serve("/big", {200, bytes});
             return by_name();
         },
         [](const World& w) {
             return Want{"catalogue_unavailable", w.catalogue.url() + "/big is larger than 8 MiB", "",
                         {kCataloguePath, "/big"}};
         }},
        {"a download of 8,389,000 bytes passes and the reader refuses it",
         [](World& w, PackageBench&) {
             // The listed checksum is correct and the transfer limit is not reached, so the bytes
             // get as far as the package reader. It reports their size and not a parse error,
             // although spaces alone are no JSON, and the code changes from
             // "catalogue_unavailable" to "malformed".
             const std::string bytes(8'389'000, ' ');
             w.catalogue.serve(kCataloguePath, {200, listing(json::array({{{"name", kName},
                                                                            {"version", "1.0.0"},
                                                                            {"sha256", core::sha256_hex(bytes)},
                                                                            {"download", "/big"}}}))
                                                         .dump()});
             w.catalogue.serve("/big", {200, bytes});
             return by_name();
         },
         [](const World&) {
             return Want{"malformed", "the package is larger than 8 MiB", "", {kCataloguePath, "/big"}};
         }},
        {"an announced length over the limit",
         [](World& w, PackageBench& bench) {
             single(w, bench, "/dl", "/dl");
             // Replaces the good file with a two-byte body that claims 100,000,000 bytes. The body
             // is far below the limit, so the refusal has to come from the announced length.
             w.catalogue.serve("/dl", CannedReply{.status = 200, .body = "{}", .announced_length = 100'000'000});
             return by_name();
         },
         [](const World& w) {
             return Want{"catalogue_unavailable", w.catalogue.url() + "/dl is larger than 8 MiB", "",
                         {kCataloguePath, "/dl"}};
         }},
        {"a catalogue answering 404", [](World&, PackageBench&) { return by_name(); },
         [](const World& w) {
             // The setup serves nothing, so the answer is the default 404. The message carries the
             // status, not the body "no such file".
             return Want{"catalogue_unavailable", w.catalogue_url() + " answered 404 Not Found", "", {kCataloguePath}};
         }},
        {"a redirect is reported, not followed",
         [](World& w, PackageBench& bench) {
             single(w, bench, "/dl", "/dl");
             // The redirect target really answers, so a client that followed it would be caught by
             // the record of the second server as well as by the error text.
             w.other.serve("/dl", {200, "followed"});
             w.catalogue.serve("/dl", {302, "", {{"Location", w.other.url() + "/dl"}}});
             return by_name();
         },
         [](const World& w) {
             return Want{"catalogue_unavailable", w.catalogue.url() + "/dl answered 302 Found", "",
                         {kCataloguePath, "/dl"}};
         }},
        {"a catalogue that is not JSON",
         [](World& w, PackageBench&) {
             w.catalogue.serve(kCataloguePath, {200, "<html>"});
             return by_name();
         },
         [](const World&) {
             return Want{"catalogue_unavailable", "<not json>", "", {kCataloguePath}};
         }},
        {"a catalogue without a packages list",
         [](World& w, PackageBench&) {
             // The `packages` key is present but holds an object; it has to be an array to count
             // as a list.
             w.catalogue.serve(kCataloguePath, {200, R"({"packages":{}})"});
             return by_name();
         },
         [](const World&) {
             return Want{"catalogue_unavailable", "the catalogue has no `packages` list", "", {kCataloguePath}};
         }},
        {"a name the catalogue does not list",
         [](World& w, PackageBench&) {
             // The first entry is a bare string equal to the name asked for. It must not count as
             // a match, nor break the search, because an entry has to be an object with a `name`.
             w.catalogue.serve(kCataloguePath, {200, listing(json::array({"com.acme.pack", {{"name", "com.other"}}})).dump()});
             return by_name();
         },
         [](const World&) {
             return Want{"catalogue_unavailable", "the catalogue has no package 'com.acme.pack'", "", {kCataloguePath}};
         }},
        {"no listed version reads",
         [](World& w, PackageBench&) {
             // One version cannot be read and the other list item is a plain number. Both are
             // skipped, and the message differs from that for a package that is not listed at all.
             w.catalogue.serve(kCataloguePath,
                               {200, listing(json::array({{{"name", kName}, {"versions", {{{"version", "one"}}, 7}}}})).dump()});
             return by_name();
         },
         [](const World&) {
             return Want{"catalogue_unavailable", "the catalogue lists no usable version of 'com.acme.pack'", "",
                         {kCataloguePath}};
         }},
        {"the keys are checked in order: sha256 before download",
         [](World& w, PackageBench&) {
             // Two things are wrong at once: sha256 is a number and download is absent. The
             // message names the first of them, and a value of the wrong type is reported as
             // missing.
             w.catalogue.serve(kCataloguePath,
                               {200, listing(json::array({{{"name", kName}, {"version", "1.0.0"}, {"sha256", 5}}})).dump()});
             return by_name();
         },
         [](const World&) {
             return Want{"catalogue_unavailable", "the catalogue entry of 'com.acme.pack' has no `sha256`", "",
                         {kCataloguePath}};
         }},
        {"an ftp catalogue is never fetched", [](World&, PackageBench&) { return by_name(); },
         [](const World&) {
             return Want{"catalogue_unavailable", "<ftp>", "", {}};
         },
         "ftp://127.0.0.1:1/catalogue"},
        {"a stalled answer ends with the time-out",
         [](World& w, PackageBench&) {
             // The request is received and recorded, so its path is in the expected targets, but
             // no reply comes. The resolve must give up by itself after the 300 ms set for this
             // row.
             w.catalogue.serve(kCataloguePath, CannedReply{.hang = true});
             return by_name();
         },
         [](const World&) {
             return Want{"catalogue_unavailable", "<timeout>", "", {kCataloguePath}};
         },
         "\x01", std::chrono::milliseconds(300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each setup gets fresh servers, so no reply or recorded request carries over from the row
        // before. The bench is shared by all rows.
        auto world = std::make_unique<World>();
        const PackageRequest request = c.setup(*world, bench);
        release::PackagesConfig settings;
        settings.catalogue_url = c.catalogue_url_override == "\x01" ? world->catalogue_url() : c.catalogue_url_override;
        // The resolver is not handed the settings; it reads what was set here. This call must
        // therefore come after setup and before resolve_bundle, and it replaces the URL of the
        // previous row.
        packages::set_packages_settings(settings);
        const auto got = packages::resolve_bundle(request, packages::FetchOptions{.timeout = c.timeout});
        const Want want = c.want(*world);
        if (want.code.empty()) {
            // A failed ASSERT leaves the whole test function, so the remaining rows do not run,
            // whereas a failed EXPECT lets the loop go on.
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_EQ(got->source, "catalogue");
            EXPECT_EQ(got->envelope.payload["manifest"]["description"], "Things for tests." + want.description_tag);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().code(), want.code);
            const std::string text = got.error().text();
            if (want.text == "<checksum>") {
                EXPECT_TRUE(text.starts_with("the download of com.acme.pack 1.0.0 does not match the catalogue "
                                             "checksum (expected "))
                    << text;
                // The message must give both checksums. Their values are not compared, since the
                // point is that they differ.
                EXPECT_NE(text.find(", got "), std::string::npos) << text;
            } else if (want.text == "<not json>") {
                EXPECT_TRUE(text.starts_with("the catalogue is not JSON: ")) << text;
            } else if (want.text == "<ftp>") {
                EXPECT_TRUE(text.starts_with("cannot reach ftp://127.0.0.1:1/catalogue: ")) << text;
            } else if (want.text == "<timeout>") {
                EXPECT_TRUE(text.starts_with("cannot reach " + world->catalogue_url() + ": ")) << text;
            } else {
                EXPECT_EQ(text, want.text);
            }
        }
        // Compares the full sequence, so an extra fetch, a missing one or a changed order fails
        // even when the result itself is right.
        EXPECT_EQ(world->catalogue.targets(), want.fetched);
        EXPECT_TRUE(world->other.targets().empty()) << "the second server was asked";
    }
}

TEST(BundleSource, EveryFetchNamesTheProgramAndItsVersion) {
    PackageBench bench;
    World world;
    single(world, bench, "/dl", "/dl");
    release::PackagesConfig settings;
    settings.catalogue_url = world.catalogue_url();
    packages::set_packages_settings(settings);
    ASSERT_TRUE(packages::resolve_bundle(by_name()));
    const auto requests = world.catalogue.requests();
    // Must be an ASSERT on the count: with no recorded requests the loop below would pass without
    // checking anything. The two are the catalogue and the download.
    ASSERT_EQ(requests.size(), 2u);
    // The version is written out, so it has to be changed together with the program's. A request
    // without the header makes at() throw, which also fails the test.
    for (const auto& seen : requests) EXPECT_EQ(seen.headers.at("user-agent"), "kelm-loom/2.2.0");
}

// A file sent in the request: read like a file from disk, its format and
// the size of its canonical payload judged, nothing fetched.
TEST(BundleSource, UploadedFiles) {
    PackageBench bench;
    auto doc = testing::package_doc(kName, "1.0.0");
    doc["subflows"].push_back(testing::passing_subflow("enrich"));
    // Goes through the file text so that the bundle has the same shape as a file read from disk
    // and then placed in a request.
    const json file = json::parse(packages::envelope_file_text(bench.file(doc)));
    json other_format = file;
    other_format["format"] = "kelm-loom-package/2";
    json oversized = file;
    // The description alone fills 8 MiB, so the payload is over the limit whatever else it
    // contains.
    oversized["payload"]["manifest"]["description"] = std::string(8 * 1024 * 1024, 'd');
    struct UploadCase {
        std::string label;
        json bundle;
        // Compared as a beginning, because the message for something that is not an envelope goes
        // on with a detail after the colon.
        std::string error;  // empty: accepted
    };
    const std::vector<UploadCase> cases = {
        {"a package file, the version beside it ignored", file, ""},
        {"not an envelope", json::array({1, 2}), "not a package file: "},
        {"another format", other_format,
         "unsupported package format 'kelm-loom-package/2' (this build reads 'kelm-loom-package/1')"},
        {"a canonical payload over 8 MiB", oversized, "the package is larger than 8 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto got =
            packages::resolve_bundle(PackageRequest{.name = std::nullopt, .version = "9.9.9", .bundle = c.bundle});
        // The request says version 9.9.9 while the file is 1.0.0, and the upload is still
        // accepted: beside a bundle, a version without a name has no effect.
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_EQ(got->source, "upload");
            EXPECT_EQ(got->envelope.key_id, "kelmco-1");
        } else {
            ASSERT_FALSE(got.has_value());
            // All refused uploads share one code, unlike the catalogue setups, where most failures
            // are reported as "catalogue_unavailable".
            EXPECT_EQ(got.error().code(), "malformed");
            EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
        }
    }
}

// A signed file, then its numbers respelled the way other writers spell
// them (minus zero without a fraction, an exponent, an integer beyond 64
// bits): the same values, so the signature still holds.
std::string file_with_number_forms(PackageBench& bench, const fs::path& dir) {
    auto doc = testing::package_doc(kName, "1.0.0");
    testing::spill(dir / "manifest.json", doc["manifest"].dump());
    // Written as raw text because a JSON library may change how numbers are spelled when it prints
    // them.
    testing::spill(dir / "openapi" / "numbers.json",
                   R"({"openapi":"3.0.0","info":{"title":"Numbers","version":"1"},"paths":{},)"
                   R"("x-forms":[-0,1E2,123456789012345678901234567890]})");
    const std::string bundle = (dir / "bundle.kelmpkg.json").string();
    testing::package_cli({"pack", dir.string(), "-o", bundle});
    // Signing comes before the respelling, so the signature was made over the forms the tool
    // writes and has to hold for the new ones too.
    testing::package_cli({"sign", bundle, "--key", bench.official.file.string(), "--key-id", "kelmco-1"});
    std::string text = testing::slurp(bundle);
    // Pairs of the spelling expected in the packed file and its replacement, for example "100.0"
    // and "1E2". Only the first occurrence of each is changed.
    for (const auto& [written, respelled] : {std::pair{"-0.0", "-0"}, {"100.0", "1E2"},
                                             {"1.2345678901234568e+29", "123456789012345678901234567890"}}) {
        const auto at = text.find(written);
        // Stops the test if the tool no longer writes a number this way. Otherwise the file would
        // stay as it was and the test would pass without trying the new spelling.
        if (at == std::string::npos) throw std::runtime_error(std::string("no ") + written + " in " + text);
        text.replace(at, std::string_view(written).size(), respelled);
    }
    return text;
}

TEST(BundleSource, AnUploadedFileKeepsTheNumberFormsItWasSignedIn) {
    PackageBench bench;
    testing::TempDir dir("number-forms");
    const std::string text = file_with_number_forms(bench, dir.path());
    const auto from_disk = Envelope::parse(text);
    ASSERT_TRUE(from_disk) << from_disk.error().message;
    // A baseline: if the respelled file did not verify when read directly, a failure further down
    // would say nothing about the upload path.
    ASSERT_TRUE(inspect_bundle(*from_disk, bench.settings, packages::program_version(), bench.builtin))
        << "the respelled file verifies from disk";
    // The body of an install request as the packages routes read it.
    const auto body = core::read_json_text<PackageRequest>(R"({"bundle":)" + text + "}");
    ASSERT_TRUE(body) << body.error().message;
    const auto uploaded = packages::resolve_bundle(*body);
    ASSERT_TRUE(uploaded) << uploaded.error().text();
    // Equal canonical text shows that both ways of reading yield the same values, including the
    // integer too large for 64 bits.
    EXPECT_EQ(packages::canonical_json(uploaded->envelope.payload), packages::canonical_json(from_disk->payload));
    const auto inspected = inspect_bundle(uploaded->envelope, bench.settings, packages::program_version(), bench.builtin);
    ASSERT_TRUE(inspected) << inspected.error().text();
    // The signature still counts as that of the official key used for signing, so the upload path
    // lost nothing that trust depends on.
    EXPECT_EQ(inspected->trust.kind, packages::TrustKind::official);
}

}  // namespace
}  // namespace kelm::package_tools::bundle_source_test
