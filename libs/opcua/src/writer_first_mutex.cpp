/*
 * Wraps a pthread read-write lock that prefers writers: once a writer waits, new readers queue
 * behind it, so steady reading cannot starve writing. A thread must therefore not take the shared
 * lock again while holding it, since it can deadlock with a waiting writer.
 */
#include "opcua/writer_first_mutex.hpp"

#include <cerrno>
#include <system_error>

namespace kelm::opcua {
namespace {

// pthread calls return the error number instead of setting errno, so the result itself becomes the
// exception's code.
void check(int result, const char* what) {
    if (result != 0) throw std::system_error(result, std::generic_category(), what);
}

}  // namespace

WriterFirstSharedMutex::WriterFirstSharedMutex() {
    pthread_rwlockattr_t attributes;
    check(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
    check(pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
          "pthread_rwlockattr_setkind_np");
    const int made = pthread_rwlock_init(&lock_, &attributes);
    // Destroyed before `made` is checked, so a throw does not skip it.
    pthread_rwlockattr_destroy(&attributes);
    check(made, "pthread_rwlock_init");
}

WriterFirstSharedMutex::~WriterFirstSharedMutex() {
    pthread_rwlock_destroy(&lock_);
}

void WriterFirstSharedMutex::lock() {
    check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock");
}

bool WriterFirstSharedMutex::try_lock() {
    return pthread_rwlock_trywrlock(&lock_) == 0;
}

void WriterFirstSharedMutex::unlock() {
    pthread_rwlock_unlock(&lock_);
}

void WriterFirstSharedMutex::lock_shared() {
    // Readers past the implementation's count wait and try again.
    int result = 0;
    while ((result = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
    }
    check(result, "pthread_rwlock_rdlock");
}

bool WriterFirstSharedMutex::try_lock_shared() {
    return pthread_rwlock_tryrdlock(&lock_) == 0;
}

void WriterFirstSharedMutex::unlock_shared() {
    pthread_rwlock_unlock(&lock_);
}

}  // namespace kelm::opcua
