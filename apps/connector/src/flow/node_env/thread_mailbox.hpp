// Where work run on a thread outside the event loop leaves its answer for
// the coroutine that waits on it with a deadline. The channel lives in the
// waiter's io_context, so only the waiter creates and destroys it; work
// whose waiter gave up finds it gone and drops the answer.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace kelm::pipeline::node_env {

template <class T>
struct ThreadMailbox {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<T>)>;

    std::mutex mu;
    std::shared_ptr<Channel> answer;

    // A mailbox whose channel the waiter on `executor` receives from.
    static std::shared_ptr<ThreadMailbox> open(const boost::asio::any_io_executor& executor) {
        auto box = std::make_shared<ThreadMailbox>();
        box->answer = std::make_shared<Channel>(executor, 1);
        return box;
    }

    // From the working thread; dropped when the waiter has gone.
    void deliver(std::shared_ptr<T> value) {
        std::lock_guard lock(mu);
        if (answer) answer->try_send(boost::system::error_code{}, std::move(value));
    }

    // By the waiter once it stops waiting, on its own thread.
    void close() {
        std::shared_ptr<Channel> gone;
        std::lock_guard lock(mu);
        gone = std::move(answer);
    }
};

}  // namespace kelm::pipeline::node_env
