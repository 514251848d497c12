#include "nodes/http/mock_services.hpp"

namespace kelm::pipeline::nodes::http {
namespace {

class NoMockServices final : public MockServices {
public:
    std::vector<std::string> names() const override { return {}; }
    bool contains(std::string_view) const override { return false; }
    boost::asio::awaitable<std::optional<MockAnswer>> serve(std::string, MockRequest) const override {
        co_return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<const MockServices> no_mock_services() {
    static const auto none = std::make_shared<const NoMockServices>();
    return none;
}

}  // namespace kelm::pipeline::nodes::http
