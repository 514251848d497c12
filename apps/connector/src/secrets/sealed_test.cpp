// Sealed values: pinned vectors, every way a value fails to open, and the
// sweep that seals plain rows in real SQLite files.
#include "secrets/sealed.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "core/module_logger.hpp"
#include "db/connection.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::secrets {
namespace {

using testing::key_from;
using testing::TempDir;

// Twelve bytes encode to exactly 16 base64 symbols, AAECAwQFBgcICQoL, which is why the pinned
// payloads below share that start.
constexpr std::array<std::uint8_t, 12> kNonce = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// The key behind the pinned vectors, whose key id is the 090fec27 written in them. The
// function-local static lives to the end of the process, so references and pointers to the key
// stay valid.
const MasterKey& golden_key() {
    static const MasterKeyRef key = key_from("correct horse battery staple");
    return *key;
}

// A second key for the mismatch cases. They need its key id to differ from that of golden_key,
// because equal ids would lead to the tag check and corrupt() instead of wrong_key().
const MasterKey& other_key() {
    static const MasterKeyRef key = key_from("another master secret, not the golden one");
    return *key;
}

// Fixed key, label and nonce give fixed bytes: if a label or the layout ever
// changed, data sealed by earlier builds would stop opening.
TEST(SealedValue, GoldenVectors) {
    struct Case {
        bool secrets_file_key;
        std::string label, plaintext, sealed;
    };
    const Case cases[] = {
        {false, "telemetry.data_json", R"({"a":1})", "enc1:090fec27:AAECAwQFBgcICQoLhVorgvRqF+wZ6ruFJh/WyP5a8mjwr2k"},
        {true, "secrets.enc", R"({"secrets":{}})",
         "enc1:090fec27:AAECAwQFBgcICQoL4+ziYveAoSIeA5UWrRSERWzhBRxt/0Eiy+rQFw/e"},
        {false, "push.payload", "", "enc1:090fec27:AAECAwQFBgcICQoLMH03WwNQvySdxrGG3WYOgg"},
    };
    const MasterKey& key = golden_key();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Aes256Key& aes = c.secrets_file_key ? key.secrets_file_key : key.data_key;
        // Compares the whole stored string, so a change to the prefix, key id, nonce position or
        // encoding fails here even if sealing and opening still agreed with each other.
        EXPECT_EQ(seal_text_with_nonce(aes, key.key_id, c.label, c.plaintext, kNonce), c.sealed);
        auto opened = open_sealed_bytes(aes, key.key_id, c.label, c.sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, c.plaintext);
    }
}

// The 52 characters are "enc1:" (5), the key id (8), a colon (1) and 38 unpadded base64 symbols:
// with no ciphertext the blob is a 12-byte nonce and a 16-byte tag, and 28 bytes are 224 bits,
// which need 38 symbols of 6 bits.
TEST(SealedValue, EmptyTextSealsTo52CharactersAndOpens) {
    const MasterKey& key = golden_key();
    const auto sealed = seal_text(key.data_key, key.key_id, "events.json", "");
    EXPECT_EQ(sealed.size(), 52u);
    EXPECT_EQ(open_sealed_text(&key, "events.json", sealed), "");
}

// seal_text uses a new nonce for each call, so equal inputs give different strings. Both still
// open, because the nonce is stored at the front of the payload.
TEST(SealedValue, FreshNonceEachTime) {
    const MasterKey& key = golden_key();
    const auto a = seal_text(key.data_key, key.key_id, "events.json", "same text");
    const auto b = seal_text(key.data_key, key.key_id, "events.json", "same text");
    EXPECT_NE(a, b);
    EXPECT_EQ(open_sealed_text(&key, "events.json", a), "same text");
    EXPECT_EQ(open_sealed_text(&key, "events.json", b), "same text");
}

// A value that does not open gives one of two errors here: wrong_key when the stored key id
// differs from the caller's, and corrupt for the rest.
TEST(SealedValue, OpenBytesErrors) {
    const MasterKey& key = golden_key();
    const std::string good = seal_text_with_nonce(key.data_key, key.key_id, "push.payload", "payload", kNonce);
    // Position 14 is the first payload symbol: 5 for "enc1:", 8 for the key id and 1 for the
    // colon.
    const std::string payload = good.substr(14);
    // The blob of a 7-byte plaintext is 35 bytes: 47 symbols whose last one
    // carries 2 unused bits. Setting one of them keeps the decoded bytes (and
    // so the tag) intact, so only a strict decoder refuses it.
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string nonzero_trailing = good;
    nonzero_trailing.back() = kAlphabet[kAlphabet.find(good.back()) ^ 1u];
    std::string flipped = good;
    // Index 20 is the seventh payload symbol, within the 16 that hold the nonce. The symbol there
    // is 'Q' and becomes 'A', so the value still decodes at full length and fails at the tag
    // check.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';

    struct Case {
        std::string name, stored, label;
        SealError expect;
    };
    // The id is compared before the payload is decoded: "anything at all" is not base64, yet its
    // row expects wrong_key. Truncation to 36 symbols leaves 27 bytes, one short of nonce plus
    // tag. Losing one symbol of 47 leaves 46, which carry 34 whole bytes, so the tag no longer
    // fits.
    const Case cases[] = {
        {"shorter than the prefix", "enc1", "push.payload", SealError::corrupt()},
        {"prefix in other case", "ENC1:" + good.substr(5), "push.payload", SealError::corrupt()},
        {"no second colon", "enc1:090fec27AAAA", "push.payload", SealError::corrupt()},
        {"other key id", "enc1:abc:anything at all", "push.payload", SealError::wrong_key("abc")},
        {"key id of another key", "enc1:" + other_key().key_id + ":" + payload, "push.payload",
         SealError::wrong_key(other_key().key_id)},
        {"empty key id", "enc1::" + payload, "push.payload", SealError::wrong_key("")},
        {"padding", good + "=", "push.payload", SealError::corrupt()},
        {"padded to a multiple of four", good + "==", "push.payload", SealError::corrupt()},
        {"url-safe alphabet", "enc1:090fec27:AAECAwQFBgcICQoL-_8", "push.payload", SealError::corrupt()},
        {"white space in payload", good.substr(0, 30) + " " + good.substr(30), "push.payload", SealError::corrupt()},
        {"non-zero trailing bits", nonzero_trailing, "push.payload", SealError::corrupt()},
        {"truncated below nonce and tag", good.substr(0, 14 + 36), "push.payload", SealError::corrupt()},
        {"truncated by one symbol", good.substr(0, good.size() - 1), "push.payload", SealError::corrupt()},
        {"empty payload", "enc1:090fec27:", "push.payload", SealError::corrupt()},
        {"tampered ciphertext", flipped, "push.payload", SealError::corrupt()},
        {"other label", good, "telemetry.data_json", SealError::corrupt()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_sealed_bytes(key.data_key, key.key_id, c.label, c.stored);
        ASSERT_FALSE(opened) << *opened;
        EXPECT_EQ(opened.error(), c.expect);
    }
    // Same key id, different key: the tag check fails.
    auto foreign = open_sealed_bytes(other_key().data_key, key.key_id, "push.payload", good);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), SealError::corrupt());
}

TEST(SealedValue, ErrorMessages) {
    EXPECT_EQ(SealError::no_key().message(),
              "stored data is encrypted but KELM_MASTER_KEY is not set; restore the master key it was written with");
    EXPECT_EQ(SealError::wrong_key("0badf00d").message(),
              "stored data was encrypted with a different master key (key id 0badf00d); set the KELM_MASTER_KEY it "
              "was written with");
    EXPECT_EQ(SealError::corrupt().message(), "stored encrypted value is corrupt");
}

// open_sealed_text takes a key that may be null and lets text without the exact "enc1:" prefix
// through unchanged. That is why "ENC1:abc" is plain here, while open_sealed_bytes calls such a
// value corrupt.
TEST(SealedValue, OpenText) {
    const MasterKey& key = golden_key();
    const std::string sealed = seal_text(key.data_key, key.key_id, "events.json", "{\"x\":\"\xc3\xa9\"}");
    const std::string not_utf8 = seal_text(key.data_key, key.key_id, "events.json", "\xff\xfe");
    // Both keys share the key id, so the id comparison passes and the wrong key shows up as
    // corrupt, not as wrong_key.
    const std::string under_file_key = seal_text(key.secrets_file_key, key.key_id, "events.json", "x");
    struct Case {
        std::string name;
        const MasterKey* key;
        std::string stored;
        SealResult<std::string> expect;
    };
    const Case cases[] = {
        {"plain text with a key", &key, R"({"plain":true})", R"({"plain":true})"},
        {"plain text without a key", nullptr, R"({"plain":true})", R"({"plain":true})"},
        {"short text", nullptr, "enc", "enc"},
        {"other case is plain", nullptr, "ENC1:abc", "ENC1:abc"},
        {"sealed", &key, sealed, "{\"x\":\"\xc3\xa9\"}"},
        {"sealed without a key", nullptr, sealed, std::unexpected(SealError::no_key())},
        {"sealed under another key", &other_key(), sealed, std::unexpected(SealError::wrong_key(key.key_id))},
        {"plaintext not UTF-8", &key, not_utf8, std::unexpected(SealError::corrupt())},
        {"sealed with the secrets-file key", &key, under_file_key, std::unexpected(SealError::corrupt())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_sealed_text(c.key, "events.json", c.stored), c.expect);
    }
}

// --- the sweep -------------------------------------------------------------

class SweepTest : public ::testing::Test {
protected:
    // Messages reach log_ through a sink added to a logger the fixture does not own. TearDown has
    // to take it off again, because the sink writes to log_ by reference.
    void SetUp() override {
        exec("CREATE TABLE events (id INTEGER PRIMARY KEY, json TEXT)");
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        // Message text alone, without time or level, so that log_ can be compared exactly.
        sink->set_pattern("%v");
        core::module_logger("kelm_loom::crypto")->sinks().push_back(sink);
        core::module_logger("kelm_loom::crypto")->set_level(spdlog::level::info);
    }
    void TearDown() override { core::module_logger("kelm_loom::crypto")->sinks().pop_back(); }

    // ASSERT_TRUE returns from this helper alone; after a failed statement the calling test runs
    // on, with the failure recorded.
    void exec(const std::string& sql) {
        auto done = db_.exec(sql);
        ASSERT_TRUE(done) << done.error().message;
    }

    // Row k holds {"n":k}, so a value can be checked from its id. The surrounding transaction
    // saves SQLite a separate commit for each insert.
    void insert_plain(int count, int first_id = 1) {
        exec("BEGIN");
        for (int i = 0; i < count; ++i) {
            exec("INSERT INTO events (id, json) VALUES (" + std::to_string(first_id + i) +
                 ", '{\"n\":" + std::to_string(first_id + i) + "}')");
        }
        exec("COMMIT");
    }

    // Every value of the column in id order (NULL as "<null>").
    std::vector<std::string> column() {
        auto st = db_.prepare("SELECT json FROM events ORDER BY id").value();
        std::vector<std::string> out;
        while (st.step() == true) out.emplace_back(st.opt_text(0).value_or("<null>"));
        return out;
    }

    // Members are built in this order and destroyed in reverse: the lock is released before the
    // connection goes, and the connection before the directory its file lies in.
    TempDir dir_;
    std::shared_ptr<db::Connection> connection_ = db::Connection::open((dir_ / "store.db").string()).value();
    db::Lock db_ = connection_->lock().value();
    std::ostringstream log_;
};

TEST_F(SweepTest, SealsEveryPlainRowOnceAcrossBatches) {
    const MasterKey& key = golden_key();
    insert_plain(1203);
    exec("INSERT INTO events (id, json) VALUES (5000, NULL)");
    exec("INSERT INTO events (id, json) VALUES (5001, 'ENC1:looks sealed but is not')");
    const std::string already = seal_text(key.data_key, key.key_id, "events.json", "kept as is");
    exec("INSERT INTO events (id, json) VALUES (5002, '" + already + "')");

    auto first = seal_existing_rows(&key, db_, "events", "json");
    ASSERT_TRUE(first) << first.error().chain();
    // The 1203 numbered rows and the "ENC1:" row, which counts as plain; the NULL and the value
    // already sealed are left out.
    EXPECT_EQ(*first, 1204);
    EXPECT_EQ(log_.str(), "Encrypted 1204 existing row(s) of events.json\n");

    const auto values = column();
    ASSERT_EQ(values.size(), 1206u);
    for (int i = 0; i < 1203; ++i) {
        EXPECT_EQ(open_sealed_text(&key, "events.json", values[static_cast<std::size_t>(i)]),
                  "{\"n\":" + std::to_string(i + 1) + "}");
    }
    EXPECT_EQ(values[1203], "<null>");
    EXPECT_EQ(open_sealed_text(&key, "events.json", values[1204]), "ENC1:looks sealed but is not");
    // Sealing it again would have changed at least the nonce, so equality shows that the row was
    // left alone.
    EXPECT_EQ(values[1205], already);

    auto second = seal_existing_rows(&key, db_, "events", "json");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0);
    EXPECT_EQ(column(), values);
    EXPECT_EQ(log_.str(), "Encrypted 1204 existing row(s) of events.json\n");
}

// Row ids may be negative in SQLite. The first id is one above the smallest 64-bit integer, so a
// sweep that paged upwards from 0 or -1 would miss rows.
TEST_F(SweepTest, ExplicitLabelAndNegativeRowids) {
    const MasterKey& key = golden_key();
    exec("INSERT INTO events (id, json) VALUES (-9223372036854775807, 'lowest'), (-1, 'minus one'), (7, 'seven')");
    auto n = seal_column_rows(&key, db_, "events", "json", "push.payload");
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(*n, 3);
    const auto values = column();
    EXPECT_EQ(open_sealed_text(&key, "push.payload", values[0]), "lowest");
    EXPECT_EQ(open_sealed_text(&key, "push.payload", values[2]), "seven");
    // The label given to the sweep is bound into the value; opening under the default table.column
    // label fails although key and id match.
    EXPECT_EQ(open_sealed_text(&key, "events.json", values[1]), std::unexpected(SealError::corrupt()));
}

TEST_F(SweepTest, NonTextValueStopsTheSweepBeforeItsBatch) {
    const MasterKey& key = golden_key();
    insert_plain(600);
    // Text affinity leaves a blob a blob, so row 601 falls into the second batch, ids 501 to 602,
    // with a type the sweep refuses.
    exec("INSERT INTO events (id, json) VALUES (601, X'00ff'), (602, 'after the blob')");
    auto n = seal_existing_rows(&key, db_, "events", "json");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().chain(), "Invalid column type Blob at index: 1, name: json");
    const auto values = column();
    // The first batch of 500 stays sealed; the second batch was never written.
    EXPECT_TRUE(values[499].starts_with("enc1:"));
    // Index 500 is id 501, the first row of the second batch: it stayed plain although it precedes
    // the blob.
    EXPECT_EQ(values[500], "{\"n\":501}");
    EXPECT_EQ(values[601], "after the blob");

    // A column without text affinity keeps numbers as numbers.
    exec("CREATE TABLE loose (v)");
    exec("INSERT INTO loose (v) VALUES ('text'), (42)");
    auto number = seal_existing_rows(&key, db_, "loose", "v");
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().chain(), "Invalid column type Integer at index: 1, name: v");
    exec("CREATE TABLE bad (v TEXT)");
    // The cast relabels the bytes as text without checking them, which gives a text value that is
    // not UTF-8.
    exec("INSERT INTO bad (v) VALUES (CAST(X'41ff' AS TEXT))");
    auto not_utf8 = seal_existing_rows(&key, db_, "bad", "v");
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().chain(), "Conversion error from type Text at index: 1, invalid utf-8 sequence");
}

// With a null key the sweep seals nothing: it returns 0 while the column is plain and fails, with
// a count, once a sealed value is there.
TEST_F(SweepTest, WithoutAKeyOnlyChecksForSealedValues) {
    insert_plain(3);
    auto plain = seal_existing_rows(nullptr, db_, "events", "json");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, 0);
    EXPECT_EQ(column()[0], "{\"n\":1}");

    const MasterKey& key = golden_key();
    exec("INSERT INTO events (id, json) VALUES (10, '" + seal_text(key.data_key, key.key_id, "events.json", "x") +
         "')");
    auto sealed = seal_existing_rows(nullptr, db_, "events", "json");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().chain(),
              "events.json holds 1 encrypted value(s) but KELM_MASTER_KEY is not set; set the master key the database "
              "was written with");
}

// Two paths are covered, sealing with a key and the check without one; both pass SQLite's own
// message on.
TEST_F(SweepTest, DatabaseErrorsAreReturned) {
    const MasterKey& key = golden_key();
    auto missing_table = seal_existing_rows(&key, db_, "missing_table", "json");
    ASSERT_FALSE(missing_table);
    EXPECT_EQ(missing_table.error().chain(), "no such table: missing_table");
    auto missing_no_key = seal_existing_rows(nullptr, db_, "events", "nope");
    ASSERT_FALSE(missing_no_key);
    EXPECT_EQ(missing_no_key.error().chain(), "no such column: nope");
}

}  // namespace
}  // namespace kelm::secrets
