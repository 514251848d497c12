#include "sources/kinds/runtime_source.hpp"

#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelm::sources::kinds {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeSourceTest, KindIsFoundWhereverItStands) {
    for (const char* text :
         {R"({"kind":"inject","id":"t","payload":{"rpm":1}})", R"({"id":"t","payload":{"rpm":1},"kind":"inject"})"}) {
        auto s = read_runtime_source_text(text);
        ASSERT_TRUE(s.has_value()) << text << ": " << s.error().message;
        EXPECT_EQ(runtime_source_key(*s), "inject:t");
        EXPECT_EQ(runtime_adapter_name(*s), "rt:inject:t");
    }
}

TEST(RuntimeSourceTest, RefusedForms) {
    const struct {
        const char* text;
        const char* message_part;
    } cases[] = {
        {R"({"kind":"opcua","id":"x"})", "unknown variant `opcua`"},
        {R"({"id":"x"})", "missing field `kind`"},
        {R"({"kind":"inject","id":"x"})", "missing field `payload`"},
        {R"({"kind":"http","id":"x"})", "missing field `url`"},
    };
    for (const auto& c : cases) {
        auto s = read_runtime_source_text(c.text);
        ASSERT_FALSE(s.has_value()) << c.text;
        EXPECT_NE(s.error().message.find(c.message_part), std::string::npos) << s.error().message;
    }
}

TEST(RuntimeSourceTest, ReaderEdgeCases) {
    const std::string kinds =
        "expected one of `http`, `inject`, `modbus`, `ethernetip`, `mqtt`, `clickhouse`, `postgres`";
    const struct {
        const char* text;
        std::string message_part;
    } cases[] = {
        {R"({"kind":"Modbus","id":"x"})", "unknown variant `Modbus`, " + kinds},
        {R"({"kind":"MODBUS","id":"x"})", "unknown variant `MODBUS`, " + kinds},
        {R"({"kind":2,"id":"x"})", "variant identifier"},
        {R"({"kind":"inject","id":"x","payload":1,"kind":"inject"})", "duplicate field `kind`"},
        {R"({"kind":"inject","kind":"inject","id":"x","payload":1})", "duplicate field `kind`"},
        {R"({"kind":"modbus","id":"x","kind":"modbus"})", "duplicate field `kind`"},
        {R"([])", "missing field `kind`"},
        {R"(["modbus"])", "invalid length 0, expected struct ModbusDevice with 16 elements"},
        {R"("modbus")", "internally tagged enum RuntimeSource"},
        {R"(null)", "internally tagged enum RuntimeSource"},
        // Unlike the configuration file, the document never reads a null list
        // or record as empty.
        {R"({"kind":"modbus","id":"m","registers":null})", "invalid type: null, expected a sequence"},
        {R"({"kind":"modbus","id":"m","registers":[null]})", "invalid type: null, expected struct ModbusRegister"},
        {R"({"kind":"ethernetip","id":"p","host":"h","tags":null})", "invalid type: null, expected a sequence"},
        {R"({"kind":"ethernetip","id":"p","host":"h","tags":[null]})",
         "invalid type: null, expected struct EthernetIpTag"},
    };
    for (const auto& c : cases) {
        auto s = read_runtime_source_text(c.text);
        EXPECT_FALSE(s.has_value()) << c.text;
        if (s) continue;
        EXPECT_NE(s.error().message.find(c.message_part), std::string::npos) << c.text << ": " << s.error().message;
    }
    // The same through a whole document and through a value from the API.
    const auto in_list = read_runtime_sources_text(R"([{"kind":"modbus","id":"m","registers":null}])");
    ASSERT_FALSE(in_list);
    EXPECT_NE(in_list.error().message.find("invalid type: null, expected a sequence"), std::string::npos)
        << in_list.error().message;
    const auto as_value = read_runtime_source_value(nlohmann::json::parse(R"({"kind":"modbus","id":"m","registers":null})"));
    ASSERT_FALSE(as_value);
    EXPECT_EQ(as_value.error().path, "registers");

    auto positional = read_runtime_source_text(R"(["modbus", "press"])");
    ASSERT_TRUE(positional.has_value()) << positional.error().message;
    modbus::ModbusDevice only_id;
    only_id.id = "press";
    EXPECT_EQ(std::get<modbus::ModbusDevice>(*positional), only_id);
    auto from_value = read_runtime_source_value(nlohmann::json::array({"modbus", "press"}));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
    EXPECT_EQ(*from_value, *positional);
    // Records inside a positional source may be positional too.
    auto nested = read_runtime_source_text(
        R"({"kind":"modbus","id":"m","registers":[[0,"a"]]})");
    ASSERT_TRUE(nested.has_value()) << nested.error().message;
    ASSERT_EQ(std::get<modbus::ModbusDevice>(*nested).registers.size(), 1u);
    EXPECT_EQ(std::get<modbus::ModbusDevice>(*nested).registers[0].name, "a");
}

TEST(RuntimeSourceTest, ModbusSourcesGetTheDeviceChecks) {
    auto s = read_runtime_source_text(R"({"kind":"modbus","id":"m","host":"10.0.0.2","transport":"udp"})");
    ASSERT_TRUE(s.has_value());
    auto v = validate_runtime_source(*s);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "modbus device 'm': transport must be \"tcp\" or \"rtu\", got \"udp\"");
    s = read_runtime_source_text(
        R"({"kind":"modbus","id":"m","host":"10.0.0.2","registers":[{"address":0,"name":"a"}]})");
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(validate_runtime_source(*s).has_value());
}

TEST(RuntimeSourceTest, BlankIdIsRefusedWithTheKindWord) {
    auto s = read_runtime_source_text(R"({"kind":"modbus","id":"  "})");
    ASSERT_TRUE(s.has_value());
    auto v = validate_runtime_source(*s);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "modbus source id must be non-empty");
}

TEST(RuntimeSourceTest, DocumentLayoutWritesKindFirstAndAbsentValuesAsNull) {
    auto s = read_runtime_source_text(R"({"kind":"inject","id":"t","payload":{"status":1,"machine":2}})");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(write_runtime_sources({*s}),
              "[\n"
              "  {\n"
              "    \"kind\": \"inject\",\n"
              "    \"id\": \"t\",\n"
              "    \"name\": null,\n"
              "    \"payload\": {\n"
              "      \"machine\": 2,\n"
              "      \"status\": 1\n"
              "    },\n"
              "    \"interval_ms\": 0,\n"
              "    \"schedule\": null\n"
              "  }\n"
              "]");
    EXPECT_EQ(write_runtime_sources({}), "[]");
}

TEST(RuntimeSourceTest, NestedRecordsAreWrittenWithEveryMember) {
    const struct {
        const char* text;
        const char* pointer;
        std::vector<std::string> members;
        std::vector<std::string> nulls;
    } cases[] = {
        {R"({"kind":"modbus","id":"m","host":"h","registers":[{"address":0,"name":"a"}]})",
         "/0/registers/0",
         {"address", "name", "type", "mapping", "axis_name", "scale", "function", "bit", "length", "word_order",
          "byte_order"},
         {"mapping", "axis_name", "function", "bit", "length", "word_order", "byte_order"}},
        {R"({"kind":"ethernetip","id":"p","host":"h","tags":[{"name":"n","alias":"a"}]})",
         "/0/tags/0",
         {"name", "alias", "type", "mapping", "axis_name"},
         {"mapping", "axis_name"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = read_runtime_source_text(c.text);
        ASSERT_TRUE(s.has_value()) << s.error().message;
        const auto written = nlohmann::ordered_json::parse(write_runtime_sources({*s}));
        const auto& element = written.at(nlohmann::ordered_json::json_pointer(c.pointer));
        std::vector<std::string> members, nulls;
        for (const auto& [key, value] : element.items()) {
            members.push_back(key);
            if (value.is_null()) nulls.push_back(key);
        }
        EXPECT_EQ(members, c.members);
        EXPECT_EQ(nulls, c.nulls);
        auto back = read_runtime_sources_text(write_runtime_sources({*s}));
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(back->front(), *s);
    }
}

TEST(RuntimeSourceTest, WrittenListReadsBackEqual) {
    std::vector<RuntimeSource> list;
    for (const char* text :
         {R"({"kind":"http","id":"erp","url":"http://host/api","interval_ms":5000,"headers":{"a":"b"}})",
          R"({"kind":"inject","id":"t","payload":null})", R"({"kind":"modbus","id":"m1","host":"10.0.0.2"})",
          R"({"kind":"postgres","id":"q","query":"select 1","schedule":"0 * * * *"})"}) {
        auto s = read_runtime_source_text(text);
        ASSERT_TRUE(s.has_value()) << text;
        list.push_back(*s);
    }
    auto back = read_runtime_sources_text(write_runtime_sources(list));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, list);
    EXPECT_EQ(runtime_source_schedule(list[3]), "0 * * * *");
}

class LoadRuntimeSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kelm-rtsrc-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path put(std::string_view text) {
        const auto p = dir_ / "sources.runtime.json";
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    fs::path dir_;
};

TEST_F(LoadRuntimeSourcesTest, MissingBlankAndBadDocumentsGiveEmptyLists) {
    EXPECT_TRUE(load_runtime_sources(dir_ / "absent.json").empty());
    for (const char* text : {"", "  \n\t ", "[]", "[] x", "{}", "\xEF\xBB\xBF[]",
                             R"([{"kind":"inject","id":"a","payload":1},{"id":"b"}])"}) {
        EXPECT_TRUE(load_runtime_sources(put(text)).empty()) << text;
    }
    EXPECT_EQ(load_runtime_sources(put(R"( [{"kind":"inject","id":"a","payload":1}] )")).size(), 1u);
    // A repeated kind fails the whole document, after the faults of the
    // elements before it.
    auto listed = read_runtime_sources_text(
        R"([{"kind":"inject","id":"a","payload":1},[],{"kind":"inject","id":"b","payload":1,"kind":"http"}])");
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().with_path().starts_with("[1]: missing field `kind`")) << listed.error().with_path();
    listed = read_runtime_sources_text(
        R"([{"kind":"inject","id":"a","payload":1},{"kind":"inject","id":"b","payload":1,"kind":"http"}])");
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().with_path().starts_with("[1]: duplicate field `kind` at line 1"))
        << listed.error().with_path();
}

}  // namespace
}  // namespace kelm::sources::kinds
