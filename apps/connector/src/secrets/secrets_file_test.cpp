// Local secrets file: names and values, the round trip through the sealed
// file, files that do not load, masking hooks, and writers racing.
#include "secrets/secrets_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "secrets/local_secret_records.hpp"
#include "secrets/sealed.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::secrets {
namespace {

using testing::key_from;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Built once and shared by every test in the file. Stores made from separate calls hold the same
// key, so one store can open what another sealed.
MasterKeyRef golden() {
    static const MasterKeyRef key = key_from("correct horse battery staple");
    return key;
}

using Got = SecretResult<std::optional<std::string>>;
// A successful read has two levels: the outer result says whether the store could be read, the
// inner optional whether the name was stored.
Got found(std::string v) {
    return Got(std::optional<std::string>(std::move(v)));
}
// Success with nothing inside, which is a different answer from an error: get() returns this when
// the file loaded, or does not exist, and the name is not in it.
Got absent() {
    return Got(std::optional<std::string>());
}

// A hand-turned monotonic clock.
struct ManualClock {
    // The time is held through a shared pointer because the store keeps its own copy of the
    // function from fn(); advance() called later must still reach that copy.
    std::shared_ptr<std::chrono::steady_clock::time_point> t =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
    void advance(std::chrono::milliseconds d) const { *t += d; }
    std::function<std::chrono::steady_clock::time_point()> fn() const {
        // Captures the pointer, not the time it points to, so each call reads the present value
        // and the function may outlive the clock object.
        return [t = t] { return *t; };
    }
};

// Records the masking calls.
struct MaskLog {
    // Shared for the same reason as the clock: the hooks are moved into the store's options, yet
    // the test reads the events through this object.
    std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
    SecretValueHooks hooks() const {
        // The order of the two functions follows the members of SecretValueHooks: first register,
        // marked "+", then unregister, marked "-".
        return {[e = events](std::string_view v) { e->push_back("+" + std::string(v)); },
                [e = events](std::string_view v) { e->push_back("-" + std::string(v)); }};
    }
};

// Opens the file without a SecretStore, so a test sees the sealed bytes and not a cached map. A
// failure comes back as the message in angle brackets, which shows up in a failed comparison and
// is not valid JSON either.
std::string open_file(const std::filesystem::path& path, const MasterKey& key) {
    auto plain = open_sealed_bytes(key.secrets_file_key, key.key_id, kSecretsFileLabel, read_file(path));
    return plain ? *plain : "<" + plain.error().message() + ">";
}

TEST(SecretName, Rule) {
    struct Case {
        std::string name;
        bool ok;
    };
    // The length limit is met at 128 and passed at 129. Two dots are refused wherever they stand,
    // so "a..b" fails although it is no path step, while a slash is refused only in front. The
    // accented letter is two bytes outside the ASCII ranges, and the first of them ends the check.
    const Case cases[] = {
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"erp/token-1.prod_A9", true},
        {"a.b", true},
        {"a..b", false},
        {"..", false},
        {"/leading", false},
        {"trailing/", true},
        {"with blank", false},
        {"caf\xc3\xa9", false},
        {"colon:no", false},
        {"hash#no", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_secret_name(c.name), c.ok) << c.name;
}

TEST(SecretErrorKinds, TextAndStatus) {
    EXPECT_EQ(SecretError::no_master_key().text(),
              "the local secrets store needs KELM_MASTER_KEY (see `kelm-loom secret keygen`)");
    // The status tells apart a store that lacks its key, a bad request and a failure. File errors
    // met by reload() and write() are wrapped with other(), so they come out as 500.
    EXPECT_EQ(SecretError::no_master_key().api_status(), 409);
    EXPECT_EQ(SecretError::not_found("x").api_status(), 404);
    EXPECT_EQ(SecretError::invalid("x").api_status(), 400);
    EXPECT_EQ(SecretError::other("boom").api_status(), 500);
    EXPECT_EQ(SecretError::other("boom").text(), "boom");
}

TEST(SecretStorePut, RefusesBadInputBeforeTouchingTheFile) {
    TempDir dir;
    SecretStore store(dir / "secrets.enc", golden());
    // Both stores name the same path; constructing one does not touch the file, so the check at
    // the end covers the two together.
    SecretStore keyless(dir / "secrets.enc", nullptr);
    // Filled in at run time, hence fmt::runtime below: fmt otherwise wants a format string it can
    // check while compiling.
    const std::string bad_name = "secret name '{}' is invalid: use letters, digits and _ . - / (at most 128)";
    struct Case {
        std::string name_, value;
        bool with_key;
        SecretResult<bool> expect;
    };
    // The rows follow the order of the checks in put_local_secret: name, size, UTF-8, key. The
    // byte 0xff passes the size check with length 1 and is stopped by the next one, as it cannot
    // occur in UTF-8.
    const Case cases[] = {
        {"a..b", "v", true, std::unexpected(SecretError::invalid(fmt::format(fmt::runtime(bad_name), "a..b")))},
        {"", "v", true, std::unexpected(SecretError::invalid(fmt::format(fmt::runtime(bad_name), "")))},
        {"ok", "", true, std::unexpected(SecretError::invalid("a secret value must be 1..=65536 bytes"))},
        {"ok", std::string(65537, 'x'), true,
         std::unexpected(SecretError::invalid("a secret value must be 1..=65536 bytes"))},
        {"ok", "\xff", true, std::unexpected(SecretError::invalid("a secret value must be UTF-8 text"))},
        {"ok", "value", false, std::unexpected(SecretError::no_master_key())},
        // The name is checked before the key.
        {"bad name", "value", false,
         std::unexpected(SecretError::invalid(fmt::format(fmt::runtime(bad_name), "bad name")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name_);
        EXPECT_EQ(put_local_secret(c.with_key ? store : keyless, c.name_, c.value), c.expect);
    }
    // The refusals return before the writer lock is taken and before the file is read, so nothing
    // was created.
    EXPECT_FALSE(std::filesystem::exists(dir / "secrets.enc"));
    // 65536 bytes is the largest size accepted, one less than the refused row above. The result
    // false means stored, with no earlier value under that name.
    EXPECT_EQ(put_local_secret(store, "big", std::string(65536, 'x')), SecretResult<bool>(false));
}

TEST(SecretStoreRoundTrip, PutGetListRemove) {
    TempDir dir;
    const auto path = dir / "secrets.enc";
    MaskLog mask;
    SecretStore store(path, golden(), {.hooks = mask.hooks()});

    // With no file, reload() records an empty map as loaded, so a new store lists nothing and
    // reports no error.
    EXPECT_EQ(store.list(), std::vector<SecretListing>{});
    // Stored in the order b, a, so that the name order checked below must come from the map and
    // not from the order of the calls. Comparing with a plain bool also fails if the put returned
    // an error.
    EXPECT_EQ(put_local_secret(store, "b", "bee \"quoted\"\n"), false);
    EXPECT_EQ(put_local_secret(store, "a", "\xc3\xa9t\xc3\xa9"), false);

    // Written compactly, names in byte order, sealed under the file label,
    // readable only by the owner, with no line end.
    const std::string doc = open_file(path, *golden());
    // The times come from the wall clock and cannot be written down beforehand. They are read out
    // of the document, and the exact text is then rebuilt around them.
    const auto parsed = nlohmann::json::parse(doc);
    const std::string a_time = parsed["secrets"]["a"]["updated_at"];
    const std::string b_time = parsed["secrets"]["b"]["updated_at"];
    EXPECT_EQ(doc, "{\"secrets\":{\"a\":{\"value\":\"\xc3\xa9t\xc3\xa9\",\"updated_at\":\"" + a_time +
                       "\"},\"b\":{\"value\":\"bee \\\"quoted\\\"\\n\",\"updated_at\":\"" + b_time + "\"}}}");
    // For example "2024-01-01T00:00:00Z": 10 characters of date, the "T", 8 of time and the "Z".
    EXPECT_EQ(a_time.size(), 20u);
    EXPECT_EQ(a_time.back(), 'Z');
    EXPECT_FALSE(read_file(path).ends_with("\n"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto listed = store.list();
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<SecretListing>{{"a", a_time}, {"b", b_time}}));
    EXPECT_EQ(store.get("b"), found("bee \"quoted\"\n"));
    EXPECT_EQ(store.get("zzz"), absent());

    // A second store on the same file reads what the first wrote, and
    // registers every loaded value for masking.
    MaskLog other_mask;
    SecretStore other(path, golden(), {.hooks = other_mask.hooks()});
    EXPECT_EQ(other.get("a"), found("\xc3\xa9t\xc3\xa9"));
    // Asking for "a" alone loads the whole file, so both values are registered, in name order and
    // not in the order they were stored.
    EXPECT_EQ(*other_mask.events, (std::vector<std::string>{"+\xc3\xa9t\xc3\xa9", "+bee \"quoted\"\n"}));

    // The first of these puts replaces a different value, so the new one is registered and then
    // the old one dropped. The second stores the same value: it is registered again but not
    // unregistered, which would unmask a value still in use.
    EXPECT_EQ(put_local_secret(store, "a", "new"), true);
    EXPECT_EQ(put_local_secret(store, "a", "new"), true);
    EXPECT_EQ(store.remove("b"), true);
    EXPECT_EQ(store.remove("b"), false);
    // There are no further "+" events because the store records the file's state after its own
    // write. The look before the next write then finds the file unchanged and does not load, and
    // register, the whole map again.
    EXPECT_EQ(*mask.events, (std::vector<std::string>{"+bee \"quoted\"\n", "+\xc3\xa9t\xc3\xa9", "+new",
                                                      "-\xc3\xa9t\xc3\xa9", "+new", "-bee \"quoted\"\n"}));
    EXPECT_EQ(store.remove("a"), true);
    // Removing the last secret leaves a sealed document with an empty map; the file itself is not
    // deleted.
    EXPECT_EQ(open_file(path, *golden()), "{\"secrets\":{}}");
    // Only the file itself: no temporary files left behind.
    // The file and the writers' lock file, no temporary left behind.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    // A directory iterator gives its entries in no fixed order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"secrets.enc", "secrets.enc.lock"}));
}

TEST(SecretStoreRoundTrip, RemovingAnAbsentNameDoesNotWrite) {
    TempDir dir;
    const auto path = dir / "secrets.enc";
    SecretStore store(path, golden());
    ASSERT_EQ(put_local_secret(store, "a", "1"), false);
    const auto before = std::filesystem::last_write_time(path);
    const auto content = read_file(path);
    // remove() still takes the lock and looks at the file, but returns as soon as the name is not
    // found, before write().
    EXPECT_EQ(store.remove("missing"), false);
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    EXPECT_EQ(read_file(path), content);
}

TEST(SecretStoreReload, SeesOtherWritersAfterOneSecond) {
    TempDir dir;
    const auto path = dir / "secrets.enc";
    ManualClock clock;
    // Only the reader runs on the manual clock. The writer's clock does not matter, since a put
    // looks at the file whatever the time.
    SecretStore reader(path, golden(), {.monotonic_now = clock.fn()});
    SecretStore writer(path, golden());
    // Loads the missing file as an empty map and sets the reader's last look to time 0.
    EXPECT_EQ(reader.get("x"), absent());
    ASSERT_TRUE(put_local_secret(writer, "x", "1"));
    // 999 ms is still less than one second, so the reader answers from its empty map although the
    // file now exists. Such an answer does not move the time of the last look, which is why 1 ms
    // more is enough.
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(reader.get("x"), absent());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(reader.get("x"), found("1"));
    // Two replacements within one clock tick of the file system still count
    // as a change.
    ASSERT_TRUE(put_local_secret(writer, "x", "2"));
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(reader.get("x"), found("2"));
    // The file removed: the store becomes empty.
    std::filesystem::remove(path);
    // stat() now reports no file while the cache still holds a file state, so reload() goes on to
    // open(), finds nothing there and clears the map.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(reader.list(), std::vector<SecretListing>{});
}

// Another process's change made within the second a store trusts its map is
// kept by that store's next write: puts and removes look at the file first.
TEST(SecretStoreReload, AWriteKeepsWhatAnotherWriterStoredWithinTheSecond) {
    struct Case {
        const char* name;
        // Returns void because ASSERT_TRUE leaves its function with a bare return; a failure ends
        // only this step, and the checks below still run.
        std::function<void(SecretStore&)> then;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"a put", [](SecretStore& s) { ASSERT_TRUE(put_local_secret(s, "c", "3")); }, {"a", "b", "c"}},
        {"a remove", [](SecretStore& s) { ASSERT_TRUE(s.remove("a")); }, {"b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "secrets.enc";
        ManualClock clock;  // never advances: every step falls within one second
        SecretStore service(path, golden(), {.monotonic_now = clock.fn()});
        SecretStore command(path, golden(), {.monotonic_now = clock.fn()});
        ASSERT_TRUE(put_local_secret(service, "a", "1"));
        ASSERT_TRUE(put_local_secret(command, "b", "2"));
        // At this point the service's map holds only "a" and was looked at in this same second,
        // while the file holds "a" and "b". Trusting the map, the put would write "a" and "c", and
        // the remove an empty document; either way "b" would be lost.
        c.then(service);
        // A new store has no cache, so the names come from the file and not from what the service
        // believes it wrote.
        SecretStore after(path, golden());
        const auto listed = after.list();
        ASSERT_TRUE(listed);
        std::vector<std::string> names;
        for (const auto& listing : *listed) names.push_back(listing.name);
        EXPECT_EQ(names, c.names);
    }
}

// Two writers at once, each its own store as the service and the offline
// command are: every secret either stored is kept.
TEST(SecretStoreWrite, WritersAtOnceKeepEverySecretTheyStored) {
    TempDir dir;
    const auto path = dir / "secrets.enc";
    auto writer = [&](std::string prefix) {
        // Each thread has its own store and thus its own mutex, so only the lock file keeps them
        // apart. flock() works between them even within one process, because each writer opens the
        // lock file for itself.
        SecretStore store(path, golden());
        for (int i = 0; i < 60; ++i) ASSERT_TRUE(put_local_secret(store, prefix + std::to_string(i), "v"));
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    a.join();
    b.join();
    SecretStore after(path, golden());
    const auto listed = after.list();
    ASSERT_TRUE(listed);
    // The names a0 to a59 and b0 to b59 do not overlap, so a lost update would show as a count
    // below 120.
    EXPECT_EQ(listed->size(), 120u);
}

TEST(SecretStoreLoad, FilesThatDoNotLoadAreLeftUntouched) {
    TempDir dir;
    const auto path = dir / "secrets.enc";
    const std::string shown = path.string();
    const MasterKey& key = *golden();
    // Seals a document with the right key and label, so that a row built with it gets past the
    // seal and fails, if at all, on its JSON.
    auto sealed = [&](const std::string& doc) {
        return seal_text(key.secrets_file_key, key.key_id, kSecretsFileLabel, doc);
    };
    // A document that opens but does not parse is reported without the reader's reason. Failures
    // before that point read as the path, a colon and the reason.
    const std::string corrupt = shown + " is corrupt";
    struct Case {
        std::string name, content;
        MasterKeyRef key;
        std::string expect;
    };
    // reload() checks for UTF-8, then for a key, then opens the seal, then parses; each row is
    // expected to stop at the first step it fails. Key and label both count: the right master key
    // with its data_key, or with the label "events.json", is refused just as unsealed text is.
    const Case cases[] = {
        {"plain JSON", R"({"secrets":{}})", golden(), shown + ": stored encrypted value is corrupt"},
        {"sealed under another key", "enc1:" + key_from("another master secret!!")->key_id + ":AAAA", golden(),
         shown + ": stored data was encrypted with a different master key (key id " +
             key_from("another master secret!!")->key_id + "); set the KELM_MASTER_KEY it was written with"},
        {"sealed under the data key", seal_text(key.data_key, key.key_id, kSecretsFileLabel, R"({"secrets":{}})"),
         golden(), shown + ": stored encrypted value is corrupt"},
        {"sealed under another label", seal_text(key.secrets_file_key, key.key_id, "events.json", "{}"), golden(),
         shown + ": stored encrypted value is corrupt"},
        {"no key", sealed(R"({"secrets":{}})"), nullptr,
         shown + ": stored data is encrypted but KELM_MASTER_KEY is not set; restore the master key it was written "
                 "with"},
        {"not UTF-8", "enc1:\xff", golden(), shown + ": stream did not contain valid UTF-8"},
        {"missing secrets", sealed(R"({"other":1})"), golden(), corrupt},
        {"duplicated secrets", sealed(R"({"secrets":{},"secrets":{}})"), golden(), corrupt},
        {"entry without value", sealed(R"({"secrets":{"a":{"updated_at":"2024-01-01T00:00:00Z"}}})"), golden(),
         corrupt},
        {"entry without updated_at", sealed(R"({"secrets":{"a":{"value":"v"}}})"), golden(), corrupt},
        {"value not a string", sealed(R"({"secrets":{"a":{"value":1,"updated_at":"t"}}})"), golden(), corrupt},
        {"trailing text", sealed(R"({"secrets":{}} x)"), golden(), corrupt},
        {"not JSON", sealed("secrets"), golden(), corrupt},
        {"an array", sealed("[]"), golden(), corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.content);
        SecretStore store(path, c.key);
        EXPECT_EQ(store.list(), std::unexpected(SecretError::other(c.expect)));
        EXPECT_EQ(store.get("a"), std::unexpected(SecretError::other(c.expect)));
        EXPECT_EQ(store.remove("a"), std::unexpected(SecretError::other(c.expect)));
        // Without a key, put_local_secret returns no_master_key before it looks at the file, so
        // the expected load error would not appear.
        if (c.key) {
            EXPECT_EQ(put_local_secret(store, "a", "v"), std::unexpected(SecretError::other(c.expect)));
        }
        EXPECT_EQ(read_file(path), c.content);
    }
}

// A file that stops loading after a good load: the operations that follow
// within the same second must not answer from, or write, the old map.
TEST(SecretStoreLoad, FileThatFailsToReloadIsReadAgainAndNeverOverwritten) {
    TempDir dir;
    const auto path = dir / "secrets.enc";
    ManualClock clock;
    SecretStore store(path, golden(), {.monotonic_now = clock.fn()});
    ASSERT_EQ(put_local_secret(store, "a", "1"), SecretResult<bool>(false));

    // Renamed into place, as another writer would: a new inode.
    const std::string garbage = R"({"secrets":{}})";
    write_file(dir / "garbage", garbage);
    std::filesystem::rename(dir / "garbage", path);
    // Puts the next look exactly one second after the put, so the store leaves its map and finds
    // the new inode.
    clock.advance(std::chrono::seconds(1));
    const auto refused = std::unexpected(SecretError::other(path.string() + ": stored encrypted value is corrupt"));
    EXPECT_EQ(store.get("a"), refused);

    // No time passes: every operation still looks at the file.
    EXPECT_EQ(store.get("a"), refused);
    EXPECT_EQ(store.list(), refused);
    EXPECT_EQ(store.remove("a"), refused);
    // Writing from the old map would replace the unreadable file with "a" and "b" and destroy what
    // the other writer put there.
    EXPECT_EQ(put_local_secret(store, "b", "2"), refused);
    EXPECT_EQ(read_file(path), garbage);
}

TEST(SecretStoreLoad, ToleratesSurroundingWhiteSpaceAndUnknownMembers) {
    TempDir dir;
    const auto path = dir / "secrets.enc";
    const MasterKey& key = *golden();
    // White space outside the seal is trimmed before opening; the spaces inside it are left to the
    // JSON reader. The members "v" and "extra" are skipped, and "t" passes as updated_at because
    // loading does not check that the text is a time.
    write_file(path, "\n  " +
                         seal_text(key.secrets_file_key, key.key_id, kSecretsFileLabel,
                                   R"( {"v":2,"secrets":{"a":{"extra":[1],"value":"x","updated_at":"t"}}} )") +
                         "\r\n");
    SecretStore store(path, golden());
    EXPECT_EQ(store.get("a"), found("x"));
}

TEST(SecretStoreWithoutKey, AbsentFileWorksWritesFail) {
    TempDir dir;
    SecretStore store(dir / "secrets.enc", nullptr);
    // The key is needed only once a file has been opened and read. With no file, reload() returns
    // earlier, and remove() finds no name and so does not come to write().
    EXPECT_EQ(store.list(), std::vector<SecretListing>{});
    EXPECT_EQ(store.get("a"), absent());
    EXPECT_EQ(store.remove("a"), false);
    EXPECT_EQ(put_local_secret(store, "a", "v"), std::unexpected(SecretError::no_master_key()));
}

TEST(SecretStoreWrite, MissingDirectoryFailsWithThePath) {
    TempDir dir;
    const auto path = dir / "absent" / "secrets.enc";
    SecretStore store(path, golden());
    // The missing directory looks like a missing file to reload(), and the lock file cannot be
    // opened either, which WriterLock lets pass. The error therefore comes from the write itself.
    auto r = put_local_secret(store, "a", "v");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SecretError::Kind::Other);
    EXPECT_TRUE(r.error().message.starts_with(path.string() + ": ")) << r.error().message;
    // The failed write leaves the cache as it was.
    EXPECT_EQ(store.get("a"), absent());
}

// Two stores write the same file over and over while a third party reads
// it: every read finds one complete sealed document.
TEST(SecretStoreWrite, RacingWritersNeverTearTheFile) {
    TempDir dir;
    const auto path = dir / "secrets.enc";
    SecretStore seed(path, golden());
    // The file must exist before the reader starts, or its first reads could find nothing and
    // count as bad.
    ASSERT_TRUE(put_local_secret(seed, "seed", "0"));

    std::atomic<bool> stop{false};
    // Counted and checked after the joins, so a failed put does not stop the writer and both keep
    // racing to the end.
    std::atomic<int> failures{0};
    auto writer = [&](std::string name) {
        SecretStore store(path, golden());
        for (int i = 0; i < 150; ++i) {
            // The value grows from 1 byte to 1 + 149 * 37 = 5514 bytes, so the file keeps changing
            // its length while it is read.
            if (!put_local_secret(store, name, std::string(static_cast<std::size_t>(1 + i * 37), 'v'))) ++failures;
        }
    };
    // Needs no lock: only the reader thread touches it until that thread is joined.
    std::vector<std::string> bad_reads;
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string doc = open_file(path, *golden());
            // accept() checks the syntax without throwing. A file that did not open gives text
            // starting with "<", which is refused here and kept with its reason.
            if (!nlohmann::json::accept(doc)) bad_reads.push_back(doc.substr(0, 80));
        }
    });
    std::thread w1(writer, "one");
    std::thread w2(writer, "two");
    w1.join();
    w2.join();
    // Set only after both writers are done, so the reader runs beside them for the whole race.
    stop = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bad_reads, std::vector<std::string>{});
    SecretStore after(path, golden());
    EXPECT_TRUE(after.list());
    // The file and the writers' lock file, no temporary left behind.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"secrets.enc", "secrets.enc.lock"}));
}

TEST(LocalSecretRecords, ReadsTheDocumentAndNamesWhatIsWrong) {
    // A name given twice keeps its last entry, but a field given twice is refused. A record may
    // also be an array of its fields in order, value before updated_at, and then the length must
    // match.
    const struct {
        const char* text;
        std::string secrets;  // names and values read, or the refusal
    } cases[] = {
        {R"({"secrets":{}})", ""},
        {R"({"secrets":{"a":{"value":"1","updated_at":"t","note":[1]}},"version":2})", "a=1"},
        {R"({"secrets":{"a":{"value":"1","updated_at":"t"},"a":{"value":"2","updated_at":"t"}}})", "a=2"},
        {R"({"secrets":{"a":["1","t"]}})", "a=1"},
        {R"([{"a":{"updated_at":"t","value":"1"}}])", "a=1"},
        {"{}", "missing field `secrets`"},
        {R"({"secrets":{"a":{"value":"1"}}})", "missing field `updated_at`"},
        {R"({"secrets":{"a":{}}})", "missing field `value`"},
        {R"({"secrets":{"a":{"value":"1","value":"2","updated_at":"t"}}})", "duplicate field `value`"},
        {R"({"secrets":{},"secrets":{}})", "duplicate field `secrets`"},
        {R"({"secrets":{"a":["1"]}})", "invalid length 1, expected struct LocalEntry with 2 elements"},
        {"[]", "invalid length 0, expected struct LocalDoc with 1 element"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The same call the store makes when it loads, used directly because the store turns these
        // messages into "is corrupt".
        auto doc = core::read_json_text<LocalDoc>(c.text);
        std::string got;
        if (!doc) {
            got = doc.error().message;
            // The reader adds where in the text it stopped.
            got = got.substr(0, got.find(" at line "));
        } else {
            for (const auto& [name, entry] : doc->secrets) got += name + "=" + entry.value;
        }
        EXPECT_EQ(got, c.secrets);
    }
}

}  // namespace
}  // namespace kelm::secrets
