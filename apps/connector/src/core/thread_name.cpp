/*
 * Names the calling thread, cutting first because Linux's `pthread_setname_np` rejects longer
 * names.
 */
#include "core/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace kelm::core {

void name_this_thread(std::string_view name) {
    const std::string kept(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace kelm::core
