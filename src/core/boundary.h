// The exception boundary between the module's C++ code and its callers.
//
// Everything that CPython or a C client calls (type slots, methods, the
// module function, the C table) is installed through `guarded`, so that no
// C++ exception ever unwinds into C: running out of memory in a standard
// container becomes MemoryError "out of memory", and any other standard
// exception a SystemError naming it. Brackets and holders release what they
// own while the exception passes them, before the boundary raises.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace ncm {

// MemoryError "out of memory", the module's one text for it. Returns -1.
inline int raise_out_of_memory()
{
    PyErr_SetString(PyExc_MemoryError, "out of memory");
    return -1;
}

// The failure value of a slot that returns R: NULL, -1, or nothing.
template <class R>
R slot_failure()
{
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else if constexpr (!std::is_void_v<R>)
        return static_cast<R>(-1);
}

template <auto Fn>
struct slot_guard;

template <class R, class... Args, R (*Fn)(Args...)>
struct slot_guard<Fn> {
    static R call(Args... args) noexcept
    {
        try {
            return Fn(args...);
        } catch (const std::bad_alloc &) {
            raise_out_of_memory();
        } catch (const std::length_error &) {
            raise_out_of_memory();  // a container asked for more than it can hold
        } catch (const std::exception &error) {
            PyErr_Format(PyExc_SystemError, "internal error: %s", error.what());
        }
        return slot_failure<R>();
    }
};

// Fn behind the boundary, as a function pointer of Fn's own type.
template <auto Fn>
constexpr auto guarded = &slot_guard<Fn>::call;

}  // namespace ncm
