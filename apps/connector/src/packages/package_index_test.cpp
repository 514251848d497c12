/*
 * Exercises the installed-package index on real files in a temporary directory and on maps in
 * memory. The fixture gives each of its tests a fresh directory, and two helpers build records and
 * wrap them in entries, from which the tests make the maps they save or swap in. Saved files are
 * compared as raw text and read back through `read_index`. Write failures come either from
 * obstacles placed in the directory or from a `FileOps` that fails one chosen call.
 */
#include "packages/package_index.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "packages/canonical_json.hpp"
#include "packages/packages_test_support.hpp"

namespace kelm::packages {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a missing file shows up as a failed comparison and not as an error of its own.
std::string index_file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The trust word follows the key: "trusted" with a `key_id`, "unsigned" without. Tests that need
// another pairing overwrite the fields afterwards.
Record index_record(const std::string& name, std::optional<std::string> key_id) {
    Record r;
    r.manifest = {name, "1.0.0", "T", "D", "A", "MIT", "2.0.0", std::nullopt};
    r.trust = key_id ? "trusted" : "unsigned";
    r.key_id = std::move(key_id);
    r.sha256 = std::string(64, 'a');
    r.source = "upload";
    // Too large for 32 bits, so a round trip also covers the full width of the field.
    r.installed_at = 1700000000000;
    r.installed_by = "ada";
    return r;
}

std::shared_ptr<const InstalledPackage> index_entry(Record r) {
    auto p = std::make_shared<InstalledPackage>();
    p->record = std::move(r);
    // The manifest is taken from `p->record` because `r` has been moved from by now. The payload's
    // contents stay empty.
    p->payload = std::make_shared<const Payload>(Payload{p->record.manifest, {}});
    return p;
}

class PackageIndexFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates test programs running at the same time, and the counter
        // separates the tests within one: process 412 uses the endings `-412-0`, `-412-1` and so
        // on.
        dir = fs::temp_directory_path() / fmt::format("kelm-pkg-index-{}-{}", ::getpid(), counter++);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    // Static because GoogleTest builds a new fixture object for each test; an ordinary member
    // would start at 0 every time.
    static inline int counter = 0;
};

TEST_F(PackageIndexFiles, SaveWritesBundleThenIndexInTheirFormsAndRoundTrips) {
    PackageIndex index(dir);
    PackageMap map;
    Record signed_record = index_record("com.b.x", "acme");
    signed_record.owned.apps.push_back({"orders", 3});
    signed_record.owned.openapi.push_back("com.b.x.orders");
    map.emplace("com.b.x", index_entry(signed_record));
    map.emplace("com.a.y", index_entry(index_record("com.a.y", std::nullopt)));
    // The capital is deliberate: the map orders names by bytes and 'C' (0x43) comes before 'c'
    // (0x63), so this record, inserted last, must be written first.
    map.emplace("Com.x", index_entry(index_record("Com.x", std::nullopt)));
    const Envelope bundle = test_support::sample_envelope("com.b.x");
    ASSERT_TRUE(save_package_index(index, map, StoredBundle{"com.b.x", bundle}).has_value());

    const std::string text = index_file_bytes(dir / "packages.json");
    EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"packages\": {\n    \"Com.x\": {")) << text;
    EXPECT_LT(text.find("\"com.a.y\""), text.find("\"com.b.x\""));
    EXPECT_NE(text.find("\"key_id\": null"), std::string::npos);
    // The two absent optionals differ in the file: `key_id` appears as null, while the manifest
    // leaves `homepage` out.
    EXPECT_EQ(text.find("homepage"), std::string::npos);
    EXPECT_NE(text.find("\"apps\": [\n"), std::string::npos);
    EXPECT_NE(text.find("\"events\": []"), std::string::npos);
    EXPECT_FALSE(text.ends_with("\n"));
    // Finds the first occurrence only, which lies in the first record. The closing quote matters:
    // a search for `"trust"` must not stop at the value `"trusted"`.
    const auto keys_at = [&](const char* k) { return text.find(std::string("\"") + k + "\""); };
    EXPECT_LT(keys_at("manifest"), keys_at("trust"));
    EXPECT_LT(keys_at("installed_by"), keys_at("owned"));

    const std::string stored = index_file_bytes(dir / "packages" / "com.b.x.json");
    auto stored_envelope = Envelope::parse(stored);
    ASSERT_TRUE(stored_envelope.has_value());
    // Comparing the canonical forms checks the content alone, so the layout of the stored file
    // plays no part here.
    EXPECT_EQ(canonical_json(stored_envelope->payload), canonical_json(bundle.payload));

    auto back = read_index(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    ASSERT_EQ(back->packages.size(), 3u);
    EXPECT_EQ(back->packages.at("com.b.x").owned.apps[0].rev, 3u);
    EXPECT_EQ(back->packages.at("com.b.x").key_id, "acme");
    EXPECT_FALSE(back->packages.at("com.a.y").key_id);

    // A second save of the same map is byte-identical; no temporary left.
    ASSERT_TRUE(save_package_index(index, map, StoredBundle{"com.b.x", bundle}).has_value());
    EXPECT_EQ(index_file_bytes(dir / "packages.json"), text);
    EXPECT_EQ(index_file_bytes(dir / "packages" / "com.b.x.json"), stored);
    std::size_t files = 0;
    // The walk also visits the `packages` directory, which adds 0. The two files are the index and
    // the one bundle passed in; the other two records of the map get no file, and a leftover
    // temporary would make it three.
    for (const auto& f : fs::recursive_directory_iterator(dir)) files += f.is_regular_file();
    EXPECT_EQ(files, 2u);
}

TEST_F(PackageIndexFiles, WithoutDataDirectoryNothingIsWritten) {
    PackageIndex index;
    PackageMap map;
    map.emplace("com.a.b", index_entry(index_record("com.a.b", std::nullopt)));
    // Saving reports success even though there is nowhere to write. `StoredBundle` only refers to
    // its envelope; the temporary lives until the end of this statement, which covers the call,
    // but a copy of the bundle kept longer would dangle.
    ASSERT_TRUE(save_package_index(index, map, StoredBundle{"com.a.b", test_support::sample_envelope()}).has_value());
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(PackageIndexFiles, FailedWritesNameTheirStepAndKeepTheOldIndex) {
    PackageIndex index(dir);
    PackageMap map;
    ASSERT_TRUE(save_package_index(index, map).has_value());
    const std::string before = index_file_bytes(dir / "packages.json");
    // An index with no packages still writes the `packages` key, as `{}` on one line.
    EXPECT_EQ(before, "{\n  \"schema\": 1,\n  \"packages\": {}\n}");
    map.emplace("com.a.b", index_entry(index_record("com.a.b", std::nullopt)));

    // The package folder cannot be made: the index is not written either.
    std::ofstream(dir / "packages") << "in the way";
    // A regular file now holds the name `packages`, so making the directory fails. The bundle's
    // step comes first, and its error must end the save.
    auto r = save_package_index(index, map, StoredBundle{"com.a.b", test_support::sample_envelope()});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("cannot create " + (dir / "packages").string() + ": "))
        << r.error().message;
    // The comparison has force because the map gained a record since `before` was taken: any write
    // of the index would have changed the text.
    EXPECT_EQ(index_file_bytes(dir / "packages.json"), before);

    // The target cannot be replaced; no temporary file stays behind.
    fs::remove(dir / "packages");
    // The target is now a directory with something in it. The temporary file beside it can still
    // be written, but a file cannot be renamed over a directory, so the failure falls on the last
    // step.
    fs::create_directories(dir / "packages" / "com.a.b.json" / "occupied");
    r = save_package_index(index, map, StoredBundle{"com.a.b", test_support::sample_envelope()});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("cannot replace " + (dir / "packages" / "com.a.b.json").string() + ": "))
        << r.error().message;
    EXPECT_EQ(index_file_bytes(dir / "packages.json"), before);
    std::size_t entries = 0;
    // Not recursive, so only the `com.a.b.json` directory counts and `occupied` inside it does
    // not. A temporary file left behind would be the second entry.
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir / "packages")) ++entries;
    EXPECT_EQ(entries, 1u);
}

// Fails one file call with EIO; the others are the system's.
class FailingOps : public core::FileOps {
public:
    // Fails the `occurrence`-th call named `call`, once.
    explicit FailingOps(std::string call, int occurrence = 1) : call_(std::move(call)), left_(occurrence) {}
    int open(const char* path, int flags, unsigned mode) override {
        return fail_here("open") ? -1 : FileOps::open(path, flags, mode);
    }
    long write(int fd, const void* data, std::size_t size) override {
        return fail_here("write") ? -1 : FileOps::write(fd, data, size);
    }
    int fsync(int fd) override { return fail_here("fsync") ? -1 : FileOps::fsync(fd); }
    int rename(const char* from, const char* to) override {
        return fail_here("rename") ? -1 : FileOps::rename(from, to);
    }

private:
    // Counts down only on calls with the chosen name, since the first test short-circuits the
    // second. For "open" with occurrence 2, the first open lowers `left_` to 1 and goes to the
    // system; the second lowers it to 0 and fails. Clearing `call_` then keeps later calls from
    // matching, so clean-up and retries run normally. `errno` is set because callers read the
    // reason from there after a -1.
    bool fail_here(const char* call) {
        if (call_ != call || --left_ != 0) return false;
        call_.clear();
        errno = EIO;
        return true;
    }
    std::string call_;
    int left_;
};

TEST_F(PackageIndexFiles, EachFailingStepHasItsText) {
    const fs::path target = dir / "packages.json";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is replaced.
    std::ofstream(target) << "old";
    struct Case {
        const char* call;
        std::string starts;
    };
    const Case cases[] = {
        {"open", "cannot write " + target.string() + ".tmp: "},
        {"write", "cannot write " + target.string() + ".tmp."},
        {"fsync", "cannot write " + target.string() + ".tmp."},
        {"rename", "cannot replace " + target.string() + ": "},
    };
    for (const auto& c : cases) {
        // A fresh object per case, because one is used up after its single failure. The target
        // needs no reset: each failed run must leave it at "old" for the next.
        FailingOps ops(c.call);
        auto r = replace_store_file(target, "new", &ops);
        ASSERT_FALSE(r.has_value()) << c.call;
        EXPECT_TRUE(r.error().message.starts_with(c.starts)) << r.error().message;
        // The reason must be that of the failed call, so its `errno` has to survive any clean-up
        // done before the message is built.
        EXPECT_TRUE(r.error().message.ends_with(std::system_category().message(EIO))) << r.error().message;
        EXPECT_EQ(index_file_bytes(target), "old");
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir)) ++files;
        // The one file is the target itself; the temporary must be gone after each kind of
        // failure.
        EXPECT_EQ(files, 1u) << c.call;
    }
    // The folder's open and sync come after the rename: the new content is
    // in place, so the save counts as done.
    for (const char* after_rename : {"open", "fsync"}) {
        // Reset on each pass, unlike in the loop above, because a run here succeeds and leaves
        // "new" behind.
        std::ofstream(target) << "old";
        // The first open and the first sync belong to the temporary file, so occurrence 2 picks
        // the folder's.
        FailingOps ops(after_rename, 2);
        auto r = replace_store_file(target, "new", &ops);
        ASSERT_TRUE(r.has_value()) << after_rename << ": " << r.error().message;
        EXPECT_EQ(index_file_bytes(target), "new") << after_rename;
    }
    ASSERT_TRUE(replace_store_file(dir / "deeper" / "a.json", "x").has_value());
    EXPECT_EQ(index_file_bytes(dir / "deeper" / "a.json"), "x");
}

TEST(ReadIndex, SharedRulesOfTheStoredRecords) {
    const std::string manifest =
        R"({"name":"com.a.b","version":"1.0.0","title":"T","description":"D","author":"A","license":"MIT","requires":"2.0.0"})";
    // `extra` goes in before the closing brace and must bring its own leading comma; an empty one
    // gives the smallest record that reads.
    const auto record = [&](const std::string& extra) {
        return R"({"manifest":)" + manifest +
               R"(,"trust":"unsigned","sha256":"x","source":"upload","installed_at":1,"installed_by":"ada")" +
               extra + "}";
    };
    auto only_schema = read_index(R"({"schema":1})");
    ASSERT_TRUE(only_schema.has_value());
    EXPECT_TRUE(only_schema->packages.empty());

    // Unknown keys sit at every level: index, record, `owned` and app. The name appears twice, and
    // the later record replaces the earlier one whole without merging, so the app `x` of the first
    // is gone.
    auto lenient = read_index(R"({"schema":7,"future":1,"packages":{"com.a.b":)" +
                              record(R"(,"note":1,"owned":{"later":[],"apps":[{"id":"x","rev":2,"n":0}]})") +
                              R"(,"com.a.b":)" + record(R"(,"key_id":null)") + "}}");
    ASSERT_TRUE(lenient.has_value()) << lenient.error().message;
    const Record& kept = lenient->packages.at("com.a.b");
    EXPECT_TRUE(kept.owned.apps.empty());  // the later record of the name
    EXPECT_FALSE(kept.key_id);

    // Each pair is a text and a part of its message. The third record also lacks its manifest, yet
    // the repeated `trust` is what gets reported. A repeated field is thus an error, unlike a
    // repeated package name.
    const char* faults[][2] = {
        {R"({"packages":{}})", "missing field `schema`"},
        {"{\"schema\":1,\"packages\":{\"com.a.b\":{\"manifest\":{}}}}", "missing field"},
        {"{\"schema\":1,\"packages\":{\"com.a.b\":{\"trust\":\"a\",\"trust\":\"b\"}}}", "duplicate field `trust`"},
        {"{\"schema\":1} x", "trailing"},
    };
    for (const auto& f : faults) {
        auto r = read_index(f[0]);
        ASSERT_FALSE(r.has_value()) << f[0];
        EXPECT_NE(r.error().message.find(f[1]), std::string::npos) << r.error().message;
    }
    // The control case: the full record reads, so the failure below can only come from the field
    // that is cut out.
    auto no_by = read_index(R"({"schema":1,"packages":{"com.a.b":)" + record("") + "}}");
    ASSERT_TRUE(no_by.has_value());
    std::string without_installer = record("");
    // 21 is the length of the cut text: the comma, 14 for the quoted key, the colon and 5 for the
    // quoted value. It must change along with the installer's name.
    without_installer.replace(without_installer.find(R"(,"installed_by":"ada")"), 21, "");
    EXPECT_FALSE(read_index(R"({"schema":1,"packages":{"com.a.b":)" + without_installer + "}}").has_value());
    auto null_owned = read_index(R"({"schema":1,"packages":{"com.a.b":)" + record(R"(,"owned":null)") + "}}");
    EXPECT_FALSE(null_owned.has_value());
}

TEST(PackageIndex, SnapshotsOutliveReplacement) {
    PackageIndex index;
    PackageMap first;
    first.emplace("com.a.b", index_entry(index_record("com.a.b", std::nullopt)));
    index.replace_entries(first);
    // `held` shares ownership of one entry and `snapshot` of the whole map. The swap puts new
    // objects in place and alters neither, so both must still show 1.0.0 while a new `get` sees
    // 2.0.0.
    const auto held = index.get("com.a.b");
    const auto snapshot = index.snapshot();
    PackageMap next;
    Record upgraded = index_record("com.a.b", "acme");
    upgraded.manifest.version = "2.0.0";
    next.emplace("com.a.b", index_entry(upgraded));
    index.replace_entries(next);
    EXPECT_EQ(held->record.manifest.version, "1.0.0");
    EXPECT_EQ(snapshot->at("com.a.b")->record.manifest.version, "1.0.0");
    EXPECT_EQ(index.get("com.a.b")->record.manifest.version, "2.0.0");
    EXPECT_EQ(index.get("com.a.c"), nullptr);
}

TEST(PackageToJson, DescribesRecordAndContents) {
    InstalledPackage p;
    // The trust word and the key are set to contradict each other, here and again below, to show
    // that `warning` follows `trust` alone: "official" without a key gives none, "unknown_signer"
    // with a key gives one.
    p.record = index_record("com.example.pack", "acme");
    p.record.trust = "official";
    p.record.key_id = std::nullopt;  // disagreeing words give no warning
    auto payload = Payload::from_envelope(test_support::sample_envelope());
    ASSERT_TRUE(payload.has_value());
    p.payload = std::make_shared<const Payload>(*payload);
    auto json = package_to_json(p);
    EXPECT_EQ(json["warning"], false);
    EXPECT_EQ(json["active"], true);
    EXPECT_TRUE(json["inactive_reason"].is_null());
    EXPECT_TRUE(json["homepage"].is_null());
    EXPECT_EQ(json["requires"], "2.0.0");
    // Names are built from the package name and the local id: `pkg:` + name + `/` + id for a
    // subflow, name + `.` + id for an OpenAPI entry. Event names stay as they are.
    EXPECT_EQ(json["contents"]["subflows"][0]["ref"], "pkg:com.example.pack/enrich");
    EXPECT_EQ(json["contents"]["openapi"][0]["name"], "com.example.pack.orders");
    // The second example is a bare string with no id or title; it is still listed, with both as
    // null.
    EXPECT_EQ(json["contents"]["examples"][1], (nlohmann::json{{"id", nullptr}, {"title", nullptr}}));
    EXPECT_EQ(json["contents"]["events"][0]["name"], "order.placed");

    p.record.trust = "unknown_signer";
    p.record.key_id = "zed";
    p.inactive = "bundle file changed on disk since install";
    p.payload = std::make_shared<const Payload>(Payload{p.record.manifest, {}});
    json = package_to_json(p);
    EXPECT_EQ(json["warning"], true);
    EXPECT_EQ(json["active"], false);
    EXPECT_EQ(json["inactive_reason"], "bundle file changed on disk since install");
    // Without contents the list is an empty array, neither null nor absent.
    EXPECT_EQ(json["contents"]["subflows"], nlohmann::json::array());
}

}  // namespace
}  // namespace kelm::packages
