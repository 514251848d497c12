// One mock service definition: the endpoints that answer in place of an
// outside HTTP system, how they are read and written, and the checks every
// definition passes before a request can reach it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/record.hpp"

namespace kelm::mock {

struct MockReply;
struct TemplateContext;

enum class SequenceMode : std::uint8_t { last, cycle };
enum class FaultKind : std::uint8_t { status, empty, malformed, timeout };

struct MockResponse {
    std::uint16_t status = 200;
    std::map<std::string, std::string> headers;
    std::optional<nlohmann::json> body;
    std::optional<std::string> content_type;
    std::uint64_t delay_ms = 0;
    bool operator==(const MockResponse&) const = default;

    // The written form (also what mocks.json holds for a response).
    void serialize_json(core::JsonWriter& w) const;
    // The content type set on the answer, defaults included.
    std::string effective_content_type() const;
    // The answer with its placeholders filled from `ctx`.
    MockReply render(const TemplateContext& ctx) const;
};

struct BodyMatch {
    std::optional<nlohmann::json> json;
    std::optional<std::string> contains;
    std::optional<std::string> regex;
    bool operator==(const BodyMatch&) const = default;
};

struct Fault {
    FaultKind kind = FaultKind::status;
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> every;
    std::optional<double> probability;
    std::optional<std::uint64_t> delay_ms;
    bool operator==(const Fault&) const = default;
};

struct Endpoint {
    std::optional<std::string> name;
    std::string method = "*";
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;
    std::optional<BodyMatch> body;
    std::optional<MockResponse> response;
    std::vector<MockResponse> responses;
    SequenceMode sequence = SequenceMode::last;
    std::optional<Fault> fault;
    bool operator==(const Endpoint&) const = default;

    // `name` when set and not empty, else the method and path as written.
    std::string label() const;
};

struct MockService {
    std::string description;
    bool is_public = false;
    std::vector<Endpoint> endpoints;
    bool operator==(const MockService&) const = default;

    static Result<MockService> from_value(const nlohmann::json& value);
    // The first failing check, as "endpoint #<n> (<label>): <reason>".
    Result<void> validate() const;
};

using MockServiceMap = std::map<std::string, MockService>;

bool is_valid_mock_service_name(std::string_view name);

// The message a name refused by is_valid_mock_service_name gets.
std::string mock_service_name_message(std::string_view name);

// The whole object, or every message in name order: one faulty service fails
// it all.
std::expected<MockServiceMap, std::vector<std::string>> check_mock_services(const nlohmann::json& value);

// The written form of a service and of a map of services.
nlohmann::json mock_service_json(const MockService& service);
std::string write_mock_services(const MockServiceMap& services, int indent);

}  // namespace kelm::mock

namespace kelm::core {

template <>
struct EnumInfo<mock::SequenceMode> {
    static constexpr std::string_view name = "SequenceMode";
    static constexpr std::array words = {word(mock::SequenceMode::last, "last"),
                                         word(mock::SequenceMode::cycle, "cycle")};
};

template <>
struct EnumInfo<mock::FaultKind> {
    static constexpr std::string_view name = "FaultKind";
    static constexpr std::array words = {word(mock::FaultKind::status, "status"), word(mock::FaultKind::empty, "empty"),
                                         word(mock::FaultKind::malformed, "malformed"),
                                         word(mock::FaultKind::timeout, "timeout")};
};

template <>
struct RecordInfo<mock::MockResponse> {
    static constexpr std::string_view name = "MockResponse";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{
        field("status", &mock::MockResponse::status),
        field("headers", &mock::MockResponse::headers).skip_empty(),
        field("body", &mock::MockResponse::body),
        field("content_type", &mock::MockResponse::content_type),
        field("delay_ms", &mock::MockResponse::delay_ms),
    };
};

template <>
struct RecordInfo<mock::BodyMatch> {
    static constexpr std::string_view name = "BodyMatch";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{
        field("json", &mock::BodyMatch::json),
        field("contains", &mock::BodyMatch::contains),
        field("regex", &mock::BodyMatch::regex),
    };
};

template <>
struct RecordInfo<mock::Fault> {
    static constexpr std::string_view name = "Fault";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{
        field("kind", &mock::Fault::kind).required(),
        field("status", &mock::Fault::status),
        field("every", &mock::Fault::every),
        field("probability", &mock::Fault::probability),
        field("delay_ms", &mock::Fault::delay_ms),
    };
};

template <>
struct RecordInfo<mock::Endpoint> {
    static constexpr std::string_view name = "Endpoint";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{
        field("name", &mock::Endpoint::name),
        field("method", &mock::Endpoint::method),
        field("path", &mock::Endpoint::path).required(),
        field("query", &mock::Endpoint::query).skip_empty(),
        field("headers", &mock::Endpoint::headers).skip_empty(),
        field("body", &mock::Endpoint::body),
        field("response", &mock::Endpoint::response),
        field("responses", &mock::Endpoint::responses).skip_empty(),
        field("sequence", &mock::Endpoint::sequence),
        field("fault", &mock::Endpoint::fault),
    };
};

template <>
struct RecordInfo<mock::MockService> {
    static constexpr std::string_view name = "MockService";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields = FieldList{
        field("description", &mock::MockService::description).skip_empty(),
        field("public", &mock::MockService::is_public),
        field("endpoints", &mock::MockService::endpoints).required(),
    };
};

}  // namespace kelm::core
