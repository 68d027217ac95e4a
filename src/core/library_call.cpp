#include "core/library_call.h"

#include <mutex>

namespace ncm {

namespace {
// Never destroyed: a library call may still be running in a daemon thread
// while the process exits.
std::mutex &library_lock()
{
    static std::mutex *lock = new std::mutex;
    return *lock;
}
}  // namespace

void library_lock_acquire() { library_lock().lock(); }
void library_lock_release() { library_lock().unlock(); }

}  // namespace ncm
