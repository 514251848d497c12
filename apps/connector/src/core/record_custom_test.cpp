#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_value_source.hpp"
#include "core/json_writer.hpp"
#include "core/record.hpp"

namespace kelm::core {
namespace {

// A leaf type with its own reading and writing, as instants and ids have.
struct Millis {
    std::int64_t value = 0;
    bool operator==(const Millis&) const = default;
};

// Digits in a string, for a field whose text form is not its type's own.
Result<std::int64_t> read_digits(ValueSource& src) {
    auto s = src.read_string("a string of digits");
    if (!s) return fail(std::move(s.error()));
    if (s->empty() || s->find_first_not_of("0123456789") != std::string::npos)
        return fail(src.error("invalid value: string \"" + *s + "\", expected a string of digits"));
    return std::stoll(*s);
}
void write_digits(JsonWriter& w, const std::int64_t& v) {
    w.string(std::to_string(v));
}

struct Job {
    std::uint32_t attempts = 0;
    std::optional<std::int64_t> serial;
    Millis timeout;
    std::vector<std::string> tags;
    bool operator==(const Job&) const = default;
};

}  // namespace

template <>
struct ValueCodec<Millis> {
    static Result<Millis> read(ValueSource& src) {
        auto v = read_value<std::int64_t>(src, NullPolicy::strict);
        if (!v) return fail(std::move(v.error()));
        return Millis{*v};
    }
    static void write(JsonWriter& w, const Millis& m) { w.i64(m.value); }
};

template <>
struct RecordInfo<Job> {
    static constexpr std::string_view name = "Job";
    static inline const auto fields = FieldList{
        field("attempts", &Job::attempts).default_with(+[] { return std::uint32_t{3}; }),
        field("serial", &Job::serial).reader(read_digits).writer(write_digits),
        field("timeout", &Job::timeout),
        // This one list reads null as empty although the record is strict.
        field("tags", &Job::tags).null_policy(NullPolicy::config),
    };
};

namespace {

using nlohmann::json;

TEST(RecordCustom, DefaultsReadersWritersAndCodecs) {
    auto job = read_json_value<Job>(json::parse(R"({"serial":"0042","timeout":250,"tags":null})"));
    ASSERT_TRUE(job.has_value()) << job.error().with_path();
    EXPECT_EQ(*job, (Job{3, 42, Millis{250}, {}}));
    EXPECT_EQ(write_json_text(*job), R"({"attempts":3,"serial":"42","timeout":250,"tags":[]})");

    auto no_serial = read_json_value<Job>(json::parse(R"({"serial":null,"attempts":1})"));
    ASSERT_TRUE(no_serial.has_value());
    EXPECT_FALSE(no_serial->serial.has_value());
    EXPECT_EQ(no_serial->attempts, 1u);
    EXPECT_EQ(write_json_text(*no_serial), R"({"attempts":1,"timeout":0,"tags":[]})");

    struct Case {
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {R"({"serial":"4x"})", "serial: invalid value: string \"4x\", expected a string of digits"},
        {R"({"serial":42})", "serial: invalid type: integer `42`, expected a string of digits"},
        {R"({"timeout":"1s"})", "timeout: invalid type: string \"1s\", expected i64"},
        {R"({"timeout":null})", "timeout: invalid type: null, expected i64"},
    };
    for (const auto& c : cases) {
        auto r = read_json_value<Job>(json::parse(c.input));
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().with_path(), c.message);
    }
}

TEST(RecordCustom, NonEmptyString) {
    auto src_ok = read_json_value<std::string>(json("x"));
    EXPECT_EQ(src_ok.value(), "x");
    struct Case {
        json value;
        const char* message;
    };
    const Case cases[] = {
        {json(""), "shorter than 1 characters"},
        {json(5), "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        JsonValueSource src(c.value);
        auto r = read_non_empty_string(src);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
}

}  // namespace
}  // namespace kelm::core
