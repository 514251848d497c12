// What a mocked http or soap node asks of the flow's mock services: their
// names, whether one exists, and one answer. The node sees only this narrow
// face; until mock services are loaded the stand-in knows none, so every
// mocked node fails with the "no service" texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kelm::pipeline::nodes::http {

struct MockRequest {
    std::string method;  // upper case
    std::string path;
    std::optional<std::string> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::string node_id;
    // Values the call log shows masked (expanded environment variables).
    std::vector<std::string> record_masks;
};

struct MockAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
};

class MockServices {
public:
    virtual ~MockServices() = default;
    // The defined services' names, in name order.
    virtual std::vector<std::string> names() const = 0;
    virtual bool contains(std::string_view name) const = 0;
    // None: the service no longer exists. The caller bounds the wait.
    virtual boost::asio::awaitable<std::optional<MockAnswer>> serve(std::string name, MockRequest request) const = 0;
};

// The stand-in that knows no service.
std::shared_ptr<const MockServices> no_mock_services();

}  // namespace kelm::pipeline::nodes::http
