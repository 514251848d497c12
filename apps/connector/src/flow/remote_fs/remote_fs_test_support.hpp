// Running the stores' coroutines to their end in a test, with a pool for
// the mock folder's blocking steps.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace kelm::pipeline::remote_fs::testing {

class Runner {
public:
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        io_.restart();
        auto done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        io_.run();
        return done.get();
    }
    boost::asio::any_io_executor blocking() { return pool_.get_executor(); }

private:
    // Outlives the pool: a pool thread that answered may still hold the
    // loop's executor when a run returns.
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{2};
};

inline std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_file(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace kelm::pipeline::remote_fs::testing
