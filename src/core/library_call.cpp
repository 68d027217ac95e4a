#include "core/library_call.h"

#include <pthread.h>

#include <atomic>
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

std::atomic<unsigned> generation{0};

// A fork waits until no thread is inside the library, holding the lock
// across it, so that the child starts with the library's state whole and
// the lock free: the thread that forked is the child's only thread and the
// lock's owner. The child counts one more generation, by which files
// inherited from the parent are told apart.
void before_fork() { library_lock().lock(); }
void after_fork_in_parent() { library_lock().unlock(); }
void after_fork_in_child()
{
    generation.fetch_add(1, std::memory_order_relaxed);
    library_lock().unlock();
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

unsigned fork_generation() { return generation.load(std::memory_order_relaxed); }

int install_fork_handlers()
{
    static const int installed = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return installed;
}

}  // namespace ncm
