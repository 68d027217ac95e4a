#include "core/library_call.h"

#include <cstdio>
#include <cstdlib>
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

#ifdef VEXTRUM_CHECK_BRACKETS
namespace {
thread_local int brackets_entered = 0;
}

void bracket_entered()
{
    if (brackets_entered++ == 0) return;
    std::fputs("Vextrum_netcdf: a bracket was entered inside another one\n", stderr);
    std::abort();
}

void bracket_left() { --brackets_entered; }
#endif

}  // namespace ncm
