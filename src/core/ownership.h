// Ownership of interpreter references and of malloc'ed memory.
//
// A new reference is held as an `ncm::ref` from the moment it is made, so it
// is released on every path out of a function, early returns and unwinding
// included; a borrowed reference stays a plain pointer. Memory that comes
// from malloc (index records, dimension ids handed on to a variable) is held
// as a `malloc_ptr` until it is handed on with release(). A pending exception
// set aside while other calls run is held as a `saved_error`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace ncm {

template <class T = PyObject>
class ref {
  public:
    ref() = default;
    // Takes over a new reference (which may be null, after a failure).
    static ref steal(T *object) noexcept { return ref(object); }
    // Makes a new reference to a borrowed object.
    static ref borrow(T *object) noexcept
    {
        Py_XINCREF(as_object(object));
        return ref(object);
    }

    ref(ref &&other) noexcept : object_(other.release()) {}
    ref &operator=(ref &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ref(const ref &) = delete;
    ref &operator=(const ref &) = delete;
    ~ref() { Py_XDECREF(as_object(object_)); }

    T *get() const noexcept { return object_; }
    T *operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference on; the holder is empty afterwards.
    T *release() noexcept { return std::exchange(object_, nullptr); }
    // Drops the reference held and takes over `object`.
    void reset(T *object = nullptr) noexcept
    {
        T *old = std::exchange(object_, object);
        Py_XDECREF(as_object(old));
    }

  private:
    explicit ref(T *object) noexcept : object_(object) {}
    static PyObject *as_object(T *object) noexcept { return reinterpret_cast<PyObject *>(object); }
    T *object_ = nullptr;
};

using owned = ref<PyObject>;

// A new reference to a borrowed object, held for the rest of the scope.
template <class T>
ref<T> hold(T *object) noexcept
{
    return ref<T>::borrow(object);
}

// The exception pending in this thread, taken out of the interpreter so that
// other calls can run meanwhile (a close after a failed open, a finalizer
// that closes a file), and set again with restore(). An exception that is
// not restored is dropped with the holder. Empty when none was pending.
class saved_error {
  public:
    saved_error() noexcept
    {
#if PY_VERSION_HEX >= 0x030C0000
        exception_.reset(PyErr_GetRaisedException());
#else
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (!type) return;
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value && traceback) PyException_SetTraceback(value, traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        exception_.reset(value);
#endif
    }
    saved_error(const saved_error &) = delete;
    saved_error &operator=(const saved_error &) = delete;

    explicit operator bool() const noexcept { return static_cast<bool>(exception_); }
    // The exception object (borrowed), or null.
    PyObject *value() const noexcept { return exception_.get(); }
    // Hands the exception object on; the holder is empty afterwards.
    owned take() noexcept { return std::move(exception_); }
    // Makes the exception pending again (nothing when empty).
    void restore() noexcept
    {
        PyObject *exception = exception_.release();
        if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exception);
#else
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exception))), exception,
                      PyException_GetTraceback(exception));
#endif
    }

  private:
    owned exception_;
};

struct free_deleter {
    void operator()(void *memory) const noexcept { std::free(memory); }
};

template <class T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;

// malloc'ed room for count elements of T (at least one, so that an empty
// array is a valid allocation rather than a null that means failure).
template <class T>
malloc_ptr<T> malloc_array(size_t count)
{
    return malloc_ptr<T>(static_cast<T *>(std::malloc(sizeof(T) * (count > 0 ? count : 1))));
}

}  // namespace ncm
