/*
 * Runs the catalogue on temporary directories, from loading through registration, check and
 * removal to reload, and examines the shipped defaults. Results are compared on several sides: the
 * returned value, the entries seen through get and list, the files on disk and the captured
 * warnings. The recurring samples are the custom `press.cycle` and an override of
 * `payment.confirmed`. A count of 13 therefore means the defaults' names alone and 14 one custom
 * type more, because an override replaces an entry without adding one. The last test sets reloads
 * on a second thread against registrations.
 */
#include "events/event_catalogue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log_capture_test_support.hpp"
#include "core/text_file.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::events {
namespace {

using core::test_support::LogCapture;
using nlohmann::json;
using secrets::testing::TempDir;

// Must equal the logger name the catalogue uses; otherwise the capture would miss its warnings and
// the test for silence would prove nothing.
constexpr const char* kLogTarget = "kelm_loom::events::catalogue";

void write_file(const std::filesystem::path& path, std::string_view text) {
    // Binary mode keeps line breaks as given, and the stream closes on return, so the file is
    // complete before a catalogue reads it.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Passes the rules when the name is lower-case and dotted and the version is at least 1; its
// example satisfies its own schema. Title and object stay empty.
release::EventType custom_type(std::string name, int version = 1) {
    release::EventType t;
    t.name = std::move(name);
    t.description = "A press finished one cycle";
    t.owner = "Plant";
    t.version = static_cast<std::uint32_t>(version);
    t.schema = json{{"type", "object"}, {"required", {"press"}}};
    t.example = json{{"press", "P1"}};
    return t;
}

// Starts from a copy of the shipped type, so schema and example stay valid and just the owner and
// version tell the two apart.
release::EventType override_of_payment() {
    release::EventType t = default_event_types().at("payment.confirmed")->event_type;
    t.owner = "Treasury";
    t.version = 2;
    return t;
}

// Keeps the order of list(), which is the byte order of the names.
std::vector<std::string> names_of(const EventCatalogue& c) {
    std::vector<std::string> out;
    for (const auto& e : c.list()) out.push_back(e->event_type.name);
    return out;
}

TEST(DefaultEventTypes, ThirteenTypesInByteOrderWithTheirSensitiveFields) {
    const auto& defaults = default_event_types();
    std::vector<std::string> names;
    for (const auto& [name, entry] : defaults) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"asset.updated", "employee.updated", "feedback.received",
                                               "gl.posting_created", "guest.updated", "item.updated", "member.renewed",
                                               "payment.confirmed", "po.approved", "sales.daily_summary",
                                               "sales.transaction_recorded", "ticket.sold", "vendor.updated"}));
    // Types not named here are expected to have no sensitive fields at all, so marking a new field
    // in a shipped schema means adding it to this table.
    const std::map<std::string, std::vector<std::string>> sensitive = {
        {"guest.updated", {"date_of_birth", "email", "full_name", "nationality", "phone"}},
        {"vendor.updated", {"bank_account.account_no", "bank_account.holder", "email", "tax_id"}},
        {"employee.updated", {"email", "full_name"}},
        {"feedback.received", {"comment"}},
    };
    for (const auto& [name, entry] : defaults) {
        const auto& type = entry->event_type;
        EXPECT_EQ(entry->origin, EventTypeOrigin::default_) << name;
        EXPECT_EQ(type.version, 1U) << name;
        // value() answers the given default for a missing key, so an absent keyword fails the
        // comparison instead of throwing.
        EXPECT_EQ(type.schema.value("$schema", ""), "https://json-schema.org/draft/2020-12/schema") << name;
        EXPECT_EQ(type.schema.value("type", ""), "object") << name;
        EXPECT_FALSE(type.schema.contains("additionalProperties")) << name;
        // Fatal, because the next check dereferences the example.
        ASSERT_TRUE(type.example.has_value()) << name;
        EXPECT_TRUE(validate_event_data(*entry, *type.example).empty()) << name;
        // The example is not just accepted by an empty schema.
        EXPECT_FALSE(validate_event_data(*entry, json::object()).empty()) << name;
        std::vector<std::string> fields;
        // Nested fields compare in their joined form, such as `bank_account.holder`.
        for (const auto& p : entry->sensitive_fields) fields.push_back(join_field_path(p));
        const auto want = sensitive.find(name);
        EXPECT_EQ(fields, want == sensitive.end() ? std::vector<std::string>{} : want->second) << name;
    }
    // The shipped payment type rejects what the finance flows must never post.
    const auto& payment = *defaults.at("payment.confirmed");
    json record = *payment.event_type.example;
    // A missing key is reported on the object that lacks it, here the root with its empty path,
    // while the negative amount is reported at its own JSON pointer `/amount`. Two faults thus
    // give exactly two problems, the root's first.
    record.erase("order_id");
    record["amount"] = -5;
    const auto problems = validate_event_data(payment, record);
    ASSERT_EQ(problems.size(), 2U);
    EXPECT_EQ(problems[0].path, "");
    EXPECT_EQ(problems[1].path, "/amount");
}

TEST(EventCatalogue, AMissingDirectoryGivesTheDefaultsSilently) {
    TempDir tmp;
    // Created before the load, so that lines written during it are caught.
    LogCapture log(kLogTarget);
    auto catalogue = EventCatalogue::load(tmp / "events");
    EXPECT_EQ(catalogue->list().size(), 13U);
    EXPECT_EQ(names_of(*catalogue).front(), "asset.updated");
    EXPECT_EQ(names_of(*catalogue).back(), "vendor.updated");
    for (const auto& e : catalogue->list()) EXPECT_EQ(e->origin, EventTypeOrigin::default_);
    EXPECT_TRUE(log.lines().empty());
}

TEST(EventCatalogue, LoadsOverridesAndCustomTypesAndSkipsBadFilesWithAWarning) {
    TempDir tmp;
    const auto dir = tmp / "events";
    std::filesystem::create_directories(dir);
    // Goes into two files: the rightly named one is accepted, and `payment.json` is refused for
    // its name although its content is the same.
    const auto good_override = override_of_payment();
    write_file(dir / "payment.confirmed.json", event_type_file_text(good_override));
    write_file(dir / "press.cycle.json", event_type_file_text(custom_type("press.cycle")));
    // An override of a shipped type that breaks a rule: the default stays.
    auto bad = default_event_types().at("ticket.sold")->event_type;
    // A blank counts as empty for the owner, so the warning is the one for a missing team.
    bad.owner = " ";
    write_file(dir / "ticket.sold.json", event_type_file_text(bad));
    // The right type in a file of another name.
    write_file(dir / "payment.json", event_type_file_text(good_override));
    write_file(dir / "broken.json", "{\"name\": ");
    write_file(dir / "missing.owner.json", R"({"name":"missing.owner","description":"d","schema":{}})");
    // Never read, never warned about.
    write_file(dir / "shouting.type.JSON", event_type_file_text(custom_type("shouting.type")));
    write_file(dir / "no_extension", "x");
    write_file(dir / ".json", "x");
    write_file(dir / ".press.cycle.tmp", "x");
    write_file(dir / "press.cycle.json.tmp.ab12cd", "x");

    LogCapture log(kLogTarget);
    auto catalogue = EventCatalogue::load(dir);
    // 13 defaults and `press.cycle`; the accepted override takes the place of the shipped entry,
    // and the skipped files add nothing.
    EXPECT_EQ(catalogue->list().size(), 14U);
    const auto payment = catalogue->get("payment.confirmed");
    ASSERT_NE(payment, nullptr);
    EXPECT_EQ(payment->origin, EventTypeOrigin::override);
    EXPECT_EQ(payment->event_type.owner, "Treasury");
    EXPECT_EQ(catalogue->get("press.cycle")->origin, EventTypeOrigin::custom);
    // Compares pointers: the catalogue must hold the very entry of the defaults, not an equal
    // copy.
    EXPECT_EQ(catalogue->get("ticket.sold"), default_event_types().at("ticket.sold"));
    EXPECT_EQ(catalogue->get("shouting.type"), nullptr);

    const auto p = [&](const char* file) { return (dir / file).string(); };
    const std::vector<std::string> lines = log.lines();
    // Fatal, because the lines are indexed below. Four files earn a warning; the ones with another
    // extension or none must not appear.
    ASSERT_EQ(lines.size(), 4U) << fmt::format("{}", fmt::join(lines, "\n"));
    // In byte order of the file names.
    EXPECT_TRUE(lines[0].starts_with(fmt::format("warning: event type file {} skipped: ", p("broken.json"))));
    // Only the form of the position is checked here, since the exact column and wording belong to
    // the JSON reader.
    EXPECT_NE(lines[0].find(" at line 1 column "), std::string::npos) << lines[0];
    // The text is 54 characters long, so column 54 is its closing brace, where the object ends
    // without an owner.
    EXPECT_EQ(lines[1], fmt::format("warning: event type file {} skipped: missing field `owner` at line 1 column 54",
                                    p("missing.owner.json")));
    EXPECT_EQ(lines[2], fmt::format("warning: event type file {} skipped: file name must be 'payment.confirmed.json' "
                                    "(the type is 'payment.confirmed')",
                                    p("payment.json")));
    EXPECT_EQ(lines[3], fmt::format("warning: event type file {} skipped: `owner` is required: the team accountable "
                                    "for the event",
                                    p("ticket.sold.json")));
}

TEST(EventCatalogue, RegisterWritesTheFileAndDecidesTheOrigin) {
    TempDir tmp;
    // Neither level exists yet: the load must cope with that, and the first registration must
    // create both.
    const auto dir = tmp / "deep" / "events";
    auto catalogue = EventCatalogue::load(dir);

    auto added = catalogue->register_type(custom_type("press.cycle"));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ((*added)->origin, EventTypeOrigin::custom);
    // The exact text fixes several things at once: the type's own fields come in a set order,
    // empty ones are still written, and no line break ends the file. Inside the schema the keys
    // are sorted, so `required` precedes `type` although the sample gives them the other way
    // round.
    EXPECT_EQ(*core::read_utf8_file((dir / "press.cycle.json").string()),
              "{\n"
              "  \"name\": \"press.cycle\",\n"
              "  \"title\": \"\",\n"
              "  \"description\": \"A press finished one cycle\",\n"
              "  \"owner\": \"Plant\",\n"
              "  \"object\": \"\",\n"
              "  \"version\": 1,\n"
              "  \"schema\": {\n"
              "    \"required\": [\n"
              "      \"press\"\n"
              "    ],\n"
              "    \"type\": \"object\"\n"
              "  },\n"
              "  \"example\": {\n"
              "    \"press\": \"P1\"\n"
              "  }\n"
              "}");

    // A reader keeps its entry while a second registration replaces it.
    const auto held = catalogue->get("press.cycle");
    ASSERT_TRUE(catalogue->register_type(custom_type("press.cycle", 2)));
    EXPECT_EQ(held->event_type.version, 1U);
    EXPECT_EQ(catalogue->get("press.cycle")->event_type.version, 2U);
    // A fresh catalogue knows only the directory, so finding version 2 proves that the file was
    // replaced along with the entry.
    EXPECT_EQ(EventCatalogue::load(dir)->get("press.cycle")->event_type.version, 2U);

    auto overridden = catalogue->register_type(override_of_payment());
    ASSERT_TRUE(overridden);
    EXPECT_EQ((*overridden)->origin, EventTypeOrigin::override);
    // 13 defaults plus `press.cycle`; overriding the payment type changed an entry without adding
    // one.
    EXPECT_EQ(catalogue->list().size(), 14U);

    // A type that breaks a rule writes nothing and changes nothing.
    auto bad = custom_type("bad.type");
    bad.version = 0;
    auto refused = catalogue->register_type(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "`version` starts at 1");
    EXPECT_EQ(refused.error().kind, RegisterRefusal::Kind::rule);
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.type.json"));
    EXPECT_EQ(catalogue->get("bad.type"), nullptr);
    // No temporary file is left behind by a successful write.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
    // Three successful registrations leave two files, because the second `press.cycle` overwrote
    // the first one's file.
    EXPECT_EQ(files, 2U);
}

TEST(EventCatalogue, RegisterIntoAnUnwritableDirectoryChangesNothing) {
    TempDir tmp;
    // A file where the directory would be: nothing can be created below it,
    // whoever runs the test.
    write_file(tmp / "events", "not a directory");
    // A path below a regular file cannot be listed, so loading yields the defaults, and the
    // obstacle shows up only at the registration.
    auto catalogue = EventCatalogue::load(tmp / "events" / "sub");
    const auto before = names_of(*catalogue);
    auto refused = catalogue->register_type(custom_type("press.cycle"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("could not write press.cycle.json: ")) << refused.error().message;
    EXPECT_EQ(refused.error().kind, RegisterRefusal::Kind::file_write);
    // The rest of the message is the system's own text, which varies, so the test asks only that
    // there is some.
    EXPECT_GT(refused.error().message.size(), std::string("could not write press.cycle.json: ").size());
    EXPECT_EQ(names_of(*catalogue), before);
    EXPECT_EQ(catalogue->get("press.cycle"), nullptr);
}

TEST(EventCatalogue, CheckChangesNeitherTheMapNorTheDirectory) {
    TempDir tmp;
    // The temporary directory itself exists and is empty, so any file that check wrote would show
    // at the end.
    auto catalogue = EventCatalogue::load(tmp.path());
    EXPECT_TRUE(catalogue->check(custom_type("press.cycle")));
    // Breaks the name rule twice, with a capital letter and without a dot.
    auto bad = custom_type("Press");
    auto refused = catalogue->check(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "'Press' is not an event type name like `payment.confirmed` (lower-case words joined by dots)");
    EXPECT_EQ(catalogue->get("press.cycle"), nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(EventCatalogue, RemoveRestoresTheDefaultOrDropsTheCustomType) {
    TempDir tmp;
    auto catalogue = EventCatalogue::load(tmp.path());
    ASSERT_TRUE(catalogue->register_type(custom_type("press.cycle")));
    ASSERT_TRUE(catalogue->register_type(override_of_payment()));

    // Comparing the result with a value also covers success, because a refusal never equals an
    // origin.
    EXPECT_EQ(catalogue->remove("press.cycle"), EventTypeOrigin::custom);
    EXPECT_EQ(catalogue->get("press.cycle"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(tmp / "press.cycle.json"));

    EXPECT_EQ(catalogue->remove("payment.confirmed"), EventTypeOrigin::override);
    // The same shared entry as before the override, not one rebuilt from a file.
    EXPECT_EQ(catalogue->get("payment.confirmed"), default_event_types().at("payment.confirmed"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "payment.confirmed.json"));

    // The entry went with the first removal, so the name is now simply unknown.
    auto unknown = catalogue->remove("press.cycle");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, RemoveRefusal::Kind::unknown_name);
    // After the restore the entry has origin default again, and a default cannot be removed.
    auto shipped = catalogue->remove("payment.confirmed");
    ASSERT_FALSE(shipped);
    EXPECT_EQ(shipped.error().kind, RemoveRefusal::Kind::shipped_default);

    // A file that cannot be deleted keeps the entry.
    ASSERT_TRUE(catalogue->register_type(custom_type("press.cycle")));
    std::filesystem::remove(tmp / "press.cycle.json");
    // A directory with something in it takes the file's place. The removal deletes single files or
    // empty directories, so it fails here whatever rights the test runs with.
    std::filesystem::create_directories(tmp / "press.cycle.json" / "inside");
    auto file_error = catalogue->remove("press.cycle");
    ASSERT_FALSE(file_error);
    EXPECT_EQ(file_error.error().kind, RemoveRefusal::Kind::file_error);
    EXPECT_FALSE(file_error.error().error.empty());
    EXPECT_NE(catalogue->get("press.cycle"), nullptr);
}

TEST(EventCatalogue, AReloadPicksUpHandEditsAndAnEntryHeldSurvivesItsRemoval) {
    TempDir tmp;
    auto catalogue = EventCatalogue::load(tmp.path());
    write_file(tmp / "press.cycle.json", event_type_file_text(custom_type("press.cycle")));
    // A file written behind the catalogue's back stays unseen until a reload.
    EXPECT_EQ(catalogue->get("press.cycle"), nullptr);
    catalogue->load_event_type_files();
    const auto held = catalogue->get("press.cycle");
    ASSERT_NE(held, nullptr);
    std::filesystem::remove(tmp / "press.cycle.json");
    catalogue->load_event_type_files();
    EXPECT_EQ(catalogue->get("press.cycle"), nullptr);
    EXPECT_EQ(held->event_type.name, "press.cycle");
    // The held entry still checks data after its removal, so it depends on nothing the catalogue
    // has dropped.
    EXPECT_TRUE(validate_event_data(*held, json{{"press", "P2"}}).empty());

    // In memory, a reload does nothing and registration writes no file.
    auto memory = EventCatalogue::in_memory();
    ASSERT_TRUE(memory->register_type(custom_type("press.cycle")));
    // Rebuilding from the defaults would lose the type, as no file holds it; without a directory
    // the reload returns at once instead.
    memory->load_event_type_files();
    EXPECT_NE(memory->get("press.cycle"), nullptr);
}

// Guards the rule that writer_ covers a whole reload. If a reload could list the directory, let a
// registration pass and then swap, its map would lack the new type.
TEST(EventCatalogue, ReloadsNeverDropATypeRegisteredMeanwhile) {
    TempDir tmp;
    auto catalogue = EventCatalogue::load(tmp.path());
    constexpr int kTypes = 40;
    // Written by this thread and read by the reloader, hence atomic.
    std::atomic<bool> done = false;
    // The reloader pauses between reloads: the lock is not fair, and one that
    // reloads without a break kept register_type waiting for minutes on an
    // idle machine. Reloads still overlap the registrations, each reading
    // up to 40 files.
    std::thread reloader([&] {
        while (!done.load()) {
            catalogue->load_event_type_files();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < kTypes; ++i) {
        const std::string name = fmt::format("press.cycle_{}", i);
        ASSERT_TRUE(catalogue->register_type(custom_type(name)));
        // Once registered, a type stays in the map whatever reload runs.
        for (int j = 0; j <= i; ++j)
            EXPECT_NE(catalogue->get(fmt::format("press.cycle_{}", j)), nullptr) << "after " << name;
    }
    // Set before the join; otherwise the reloader would go on looping and the join would not
    // return.
    done = true;
    reloader.join();
    // 13 defaults and 40 registered types give 53, counted once no reload is running any more.
    EXPECT_EQ(catalogue->list().size(), 13U + kTypes);
}

}  // namespace
}  // namespace kelm::events
