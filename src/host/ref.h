// References to host objects.
//
// Handle is a plain, non-owning view of a host object. Ref owns one reference
// and releases it exactly once: when it is destroyed, or when it is given up
// with release(). A Ref is made only through steal() (take over a new
// reference) or borrow() (add a reference to a borrowed one); it can be moved,
// never copied.
#pragma once

#include "host/python.h"

#include <utility>

namespace host {

class Handle {
 public:
  Handle() noexcept = default;
  Handle(PyObject* object) noexcept : ptr_(object) {}  // NOLINT: a view, not an owner
  PyObject* ptr() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 protected:
  PyObject* ptr_ = nullptr;
};

class Ref : public Handle {
 public:
  Ref() noexcept = default;
  Ref(Ref&& other) noexcept : Handle(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    // The old object is let go last, once this Ref already holds the new one.
    PyObject* old = std::exchange(ptr_, other.release());
    Py_XDECREF(old);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(ptr_); }

  // Gives the reference up to the caller, who now owns it.
  PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

  friend Ref steal(PyObject* object) noexcept;
  friend Ref borrow(PyObject* object) noexcept;

 private:
  explicit Ref(PyObject* object) noexcept : Handle(object) {}
};

// Takes over a new reference (or none, for nullptr).
inline Ref steal(PyObject* object) noexcept { return Ref(object); }

// Adds a reference to an object that the caller only borrows (or none, for nullptr).
inline Ref borrow(PyObject* object) noexcept {
  Py_XINCREF(object);
  return Ref(object);
}

}  // namespace host
