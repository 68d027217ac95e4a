// The one bracket around every netCDF library call, and the one for work
// with the interpreter released outside the library.
//
// A call releases the interpreter first and then takes the module-wide library
// lock, and gives them back in the opposite order, so a thread waiting for the
// library never holds the interpreter. Only one thread at a time is inside the
// library, whatever file it works on. Brackets never nest, and nothing inside
// one may touch an interpreter object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <netcdf.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace ncm {

// Stands for "the file has been closed" where a library status is expected;
// no library or system code has this value. Both reporters raise it as the
// module's own closed-file error.
constexpr int status_file_closed = INT_MIN;

// Stands for "the file was inherited across a fork and cannot be used
// here": a file opened for writing in the parent (or one whose path names
// another file by now), met in a child process. Both reporters raise it as
// the module's own error.
constexpr int status_inherited = INT_MIN + 1;

void library_lock_acquire();
void library_lock_release();

// A build with VEXTRUM_CHECK_BRACKETS (the sanitizer build) ends the process
// with a message when a bracket is entered inside another one in the same
// thread; elsewhere these cost nothing.
#ifdef VEXTRUM_CHECK_BRACKETS
void bracket_entered();
void bracket_left();
#else
inline void bracket_entered() {}
inline void bracket_left() {}
#endif

// Makes fork safe while another thread is inside the library: the fork
// waits for the library lock, and the child gets it free (pthread_atfork;
// once, at module initialisation). 0, or the error of pthread_atfork.
int install_fork_handlers();

// 0 in the process that loaded the module, one more in each child of a
// fork: a file opened in an earlier generation was inherited.
unsigned fork_generation();

// The interpreter released, for work that touches no interpreter object, and
// taken back on every path out. Alone it is the bracket of the direct read's
// preads and byte swaps; with the library lock it is the library bracket.
// Neither bracket is ever entered inside the other or itself.
class interpreter_released {
  public:
    interpreter_released() : thread_state_((bracket_entered(), PyEval_SaveThread())) {}
    ~interpreter_released()
    {
        PyEval_RestoreThread(thread_state_);
        bracket_left();
    }
    interpreter_released(const interpreter_released &) = delete;
    interpreter_released &operator=(const interpreter_released &) = delete;

  private:
    PyThreadState *thread_state_;
};

// RAII form of the library bracket: the interpreter is released first, then
// the library lock taken; they are given back in the opposite order.
class library_call {
  public:
    library_call() { library_lock_acquire(); }
    ~library_call() { library_lock_release(); }

  private:
    interpreter_released released_;  // made before the lock is taken, undone after it is given back
};

// Runs fn inside one bracket and returns what it returns.
template <class Fn>
auto locked(Fn &&fn) -> decltype(fn())
{
    library_call bracket;
    return std::forward<Fn>(fn)();
}

// Result of a version-2 call: its return value and, when it failed, the code
// it left in ncerr, read before the lock was given back.
struct v2_result {
    long value;
    int error;  // 0 unless value == -1
    bool failed() const { return value == -1; }
};

// The code a failed version-2 call leaves, read inside its bracket. The
// version-2 interface folds every system error into NC_SYSERR; the system's
// own number, still in errno right after the call, is taken instead, so
// that the report can name it.
inline int v2_error_code()
{
    const int system_error = errno;
    return ncerr == NC_SYSERR && system_error > 0 ? system_error : ncerr;
}

// Runs a version-2 call inside one bracket, reading ncerr before the lock goes.
template <class Fn>
v2_result locked_v2(Fn &&fn)
{
    library_call bracket;
    errno = 0;
    long value = static_cast<long>(std::forward<Fn>(fn)());
    return v2_result{value, value == -1 ? v2_error_code() : 0};
}

}  // namespace ncm
