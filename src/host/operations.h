// The host's operations, as the run uses them.
//
// Operations is the context in which the steps of one run are carried out:
// the module's namespace, the host's built-in module and the failure line of
// the step being carried out. Every operation either succeeds or leaves the
// host's exception pending and throws a Failure carrying that failure line;
// the init function catches it once.
//
// A step starts by recording its failure line, so the run reads as its list
// of steps:
//
//   op.at(7).bind(n.in_dir, op.item(op.attr(op.read(n.sys), n.argv), 1));
//
// In C++17 the object expression `op.at(7)` is evaluated before the arguments
// of the call on it, so the line is recorded before any operation of the step.
#pragma once

#include "host/arguments.h"
#include "host/failure.h"
#include "host/python.h"
#include "host/ref.h"
#include "host/versions.h"

#include <initializer_list>
#include <memory>

#include "host/entry_steps.h"

namespace host::native {
class OwnEntries;
}

namespace host {

class Operations {
 public:
  // `native`: whether native paths may stand in for the host's calls.
  Operations(Handle ns, bool native) noexcept;
  ~Operations();
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // Records the failure line of the step that follows.
  Operations& at(int line) noexcept {
    line_ = line;
    return *this;
  }
  int line() const noexcept { return line_; }

  // Set-up: takes the host's built-in module and binds it as the module's
  // attribute __builtins__ on `module`.
  void use_builtins(Handle module);
  // The built-in module's member `name`; NameError when it has none.
  Ref builtin(Handle name);

  // Prepared values: an interned host string (a name or literal), an
  // integer, a tuple, a list.
  Ref text(const char* value);
  Ref integer(long value);
  Ref tuple(std::initializer_list<Handle> items);
  Ref list(std::initializer_list<Handle> items);
  Ref dict();

  // The namespace: bind a name, read it back (namespace, then the built-in
  // module, then NameError).
  void bind(Handle name, Handle value);
  Ref read(Handle name);

  // Imports `name` through the built-in import function, with the namespace
  // as the importing context; import_from then takes the package's member
  // (ImportError "cannot import name ..." when the package lacks it).
  Ref import(Handle name);
  Ref import_from(Handle package, Handle member);

  Ref attr(Handle object, Handle name);
  void set_attr(Handle object, Handle name, Handle value);
  // Calls the first handle with the others as positional arguments, all
  // evaluated left to right as they stand, and the keyword argument if any.
  Ref call(std::initializer_list<Handle> callee_then_args, Keyword keyword = {});
  // Calls `callee` with a prepared argument tuple.
  Ref apply(Handle callee, Handle args);

  // A method call, `object.name(args)`: method(object, name).call({args}). The
  // method is looked up where the step names it or called by name, as the
  // host's interpreter does (versions.h); `object` must outlive the call.
  class Method {
   public:
    Ref call(std::initializer_list<Handle> args = {}, Keyword keyword = {});

   private:
    friend class Operations;
    Method(Operations& run, Handle object, Handle name, Ref bound)
        : run_(run), object_(object), name_(name), bound_(std::move(bound)) {}
    Operations& run_;
    Handle object_, name_;
    Ref bound_;
  };
  Method method(Handle object, Handle name);

  Ref item(Handle container, long position);
  Ref item(Handle container, Handle key);
  Ref length(Handle object);
  Ref add(Handle left, Handle right);
  Ref equal(Handle left, Handle right);
  bool truth(Handle object);
  bool contains(Handle container, Handle value);

  // Binds the two items of a two-item sequence to `first` and `second`.
  void bind_pair(Handle first, Handle second, Handle pair);
  Ref iterate(Handle iterable);
  // Binds the iterator's next item to `name`; false once it is exhausted.
  bool bind_next(Handle iterator, Handle name);

  // Writes `text` and a newline to the host's current sys.stdout.
  void print(Handle text);

  // The current entry carried out on the module's own data, where nothing can
  // see the run (native/entry/entries.h): true when it was, false where its steps
  // must carry it out. Every other operation first makes the run state that
  // such entries hold natively the host's own.
  bool on_own_data(const EntrySteps& steps);

  // A document text as it meets the labels, and a replacement label as a
  // document text (the host's rules are in versions.h).
  Ref label_of(Handle text);
  Ref text_of(Handle label);

  // The result of a host call that returns a new reference, or fails with
  // NULL; and of one that returns a negative status on failure.
  Ref steal_checked(PyObject* result) const;
  int check_status(int status) const;
  [[noreturn]] void fail() const;

 private:
  // The run state made the host's own before anything can see it.
  void settle();

  Handle ns_;
  bool native_;
  std::unique_ptr<native::OwnEntries> own_;
  Ref builtins_;
  int line_ = 0;
};

}  // namespace host
