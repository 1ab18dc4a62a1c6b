// The names of the host library that a native path stands in for.
//
// A native path does the host's work only while everything that the host's
// call would use is the host's own: the function the step calls, the
// functions that one calls in turn, the built-ins they read, the flags of the
// modules they consult. A Watch holds a table of such names, each with what it
// must be bound to (a function of a given module and name, a C function, a
// type, a flag's value, or nothing at all, so that a built-in applies).
//
// The first time, and whenever a name is found bound to something else, the
// whole table is verified by what each object is; then every link of every
// name is remembered, and later checks compare identities only. A name that
// anyone rebinds, even in the middle of a run, makes the check fail until the
// host's own object is bound there again.
#pragma once

#include "host/python.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host::native {

// What a watched name must be bound to.
enum class Kind {
  kFunction,   // a function of module `module` whose code is named `name`, genuine (genuine_code.h)
  kCFunction,  // a C function of module `module`, named `name`
  kType,       // a type named `name` (its tp_name)
  kClass,      // a class named `name` defined in module `module`
  kModule,     // the module named `name`
  kTrue,
  kFalse,
  kBool,       // True or False, either
  kInteger,    // an integer other than 0
  kIntegerIs,  // the integer `name` (in decimal)
  kTuple,      // a tuple
  kText,       // a string equal to `name`
  kNone,
  kAbsent,   // nothing: the built-in of the same name applies
  kPresent,  // anything, None included
};

// One watched name: a path of names from the root namespace, such as
// "os.path.isdir". Each name is looked up in the namespace of the module, the
// own dictionary of the class, the dictionary, or the attributes of the
// function found so far. "name/more" goes on from the globals of the function
// `name`; a name that starts with "^" is looked up in the built-ins of the
// namespace it stands in; "@package:more" starts from the module `package` in
// the host's table of modules instead of the root, and "@module" is the entry
// `module` of that table itself (what an import there has left, None included).
//
// `defaults`, for a function, are what its parameters default to, which the
// host's call relies on: one letter per positional default ("N" None, "*"
// anything), then "|" and the keyword-only parameters that default to True;
// null for defaults that don't matter. They are checked at every call, since
// a function's defaults can change in place.
struct Expect {
  const char* path;
  Kind kind;
  const char* module;
  const char* name;
  const char* defaults = nullptr;
};

class Watch {
 public:
  Watch(const Expect* table, std::size_t count) : table_(table), count_(count) {}
  // A Watch lives as long as the process: it never lets its references go,
  // so that nothing is released after the host has finalized.
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Whether every name of the table, resolved from the namespace `root`, is
  // bound as expected. Raises nothing; the host's exception state is kept.
  bool holds(PyObject* root);
  // The name that the last verification found bound otherwise, for the notes.
  const char* unexpected() const { return unexpected_; }
  // Whether that name was bound to something else, rather than not bound yet:
  // code other than the host's own has been at work.
  bool rebound() const { return rebound_; }

 private:
  struct Link {
    PyObject* ns;     // a namespace or a class's dictionary (a reference of its own)
    PyObject* key;    // the name (a reference of its own)
    PyObject* value;  // what it was bound to, or null for nothing (a reference of its own)
  };
  // A function found: its code, and what its defaults must be (or null).
  struct Function {
    PyObject* function;  // a reference of its own
    PyObject* code;      // a reference of its own
    const char* defaults;
    PyObject* keyword;  // the name of its keyword default, or null (a reference of its own)
  };
  // A namespace that links look in, and its stamp when they were last looked up.
  struct Stamp {
    PyObject* ns;  // held by a link
    std::uint64_t stamp;
  };
  bool unchanged() const;
  bool still_bound() const;
  void restamp();
  bool verify(PyObject* root);
  bool resolve(PyObject* root, const Expect& expect);
  // Keeps the link unless the same name of the same namespace is kept already;
  // takes over the reference to `key`.
  void remember(PyObject* ns, PyObject* key, PyObject* value);
  void forget();

  const Expect* table_;
  std::size_t count_;
  PyObject* root_ = nullptr;  // a reference of its own
  std::vector<Link> links_;
  std::vector<Function> functions_;
  std::vector<Stamp> stamps_;
  const char* unexpected_ = nullptr;
  PyObject* looked_up_ = nullptr;  // what the last lookup of a verification found
  bool rebound_ = false;
};

}  // namespace host::native
