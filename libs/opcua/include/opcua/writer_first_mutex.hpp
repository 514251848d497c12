// A read-write lock that lets a waiting writer in before new readers. The
// address space is read by every client's requests and written by the feed
// of machine values; with readers first, a few clients whose long reads
// overlap could keep the feed waiting for minutes.
#pragma once

#include <pthread.h>

namespace kelm::opcua {

// Usable with std::unique_lock and std::shared_lock. Not recursive: a thread
// that holds it shared must not take it again, or it waits behind a waiting
// writer for ever.
class WriterFirstSharedMutex {
public:
    WriterFirstSharedMutex();
    ~WriterFirstSharedMutex();
    WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
    WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t lock_;
};

}  // namespace kelm::opcua
