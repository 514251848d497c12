// Where the service starts its threads. The system refuses a thread at a
// process or cgroup thread limit, and std::thread then throws
// std::system_error: a caller that can go on without the thread (do the work
// itself, or fail its one call) catches it rather than let the process end.
// Starting through here lets a test make that refusal happen.
#pragma once

#include <thread>
#include <utility>

namespace kelm::core {

// Throws as a refused start would while a RefuseThreadStarts lives on the calling thread.
void throw_if_thread_starts_refused();

template <class Work>
std::thread start_thread(Work&& work) {
    throw_if_thread_starts_refused();
    return std::thread(std::forward<Work>(work));
}

namespace test_support {

// While one lives, every start_thread on the creating thread fails as the system's refusal does.
class RefuseThreadStarts {
public:
    RefuseThreadStarts();
    ~RefuseThreadStarts();
    RefuseThreadStarts(const RefuseThreadStarts&) = delete;
    RefuseThreadStarts& operator=(const RefuseThreadStarts&) = delete;

private:
    bool before_;
};

}  // namespace test_support
}  // namespace kelm::core
