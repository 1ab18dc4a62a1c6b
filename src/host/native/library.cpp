#include "host/native/library.h"

#include "host/python.h"

namespace host::native {

namespace {

constexpr Kind kFunction = Kind::kFunction, kCFunction = Kind::kCFunction, kType = Kind::kType,
               kModule = Kind::kModule, kFalse = Kind::kFalse, kBool = Kind::kBool,
               kInteger = Kind::kInteger, kAbsent = Kind::kAbsent;

#if PY_MAJOR_VERSION >= 3

// shutil.py of 3.8 to 3.13: copy -> os.path.isdir, copyfile (sys.audit,
// _samefile, _stat, stat.S_ISFIFO, open, _fastcopy_sendfile or copyfileobj),
// copymode (sys.audit, _stat, os.chmod, stat.S_IMODE).
constexpr Expect kCopy[] = {
    {"copy", kFunction, "shutil", "copy"},
    {"copyfile", kFunction, "shutil", "copyfile"},
    {"copymode", kFunction, "shutil", "copymode"},
    {"_samefile", kFunction, "shutil", "_samefile"},
    {"_stat", kFunction, "shutil", "_stat"},
    {"_fastcopy_sendfile", kFunction, "shutil", "_fastcopy_sendfile"},
    {"copyfileobj", kFunction, "shutil", "copyfileobj"},
    {"COPY_BUFSIZE", kInteger, nullptr, nullptr},
    {"_WINDOWS", kFalse, nullptr, nullptr},
    {"_HAS_FCOPYFILE", kFalse, nullptr, nullptr},
    {"_USE_CP_SENDFILE", kBool, nullptr, nullptr},
    {"open", kAbsent, nullptr, nullptr},
    {"isinstance", kAbsent, nullptr, nullptr},
    {"hasattr", kAbsent, nullptr, nullptr},
    {"enumerate", kAbsent, nullptr, nullptr},
    {"max", kAbsent, nullptr, nullptr},
    {"^open", kCFunction, "io|_io", "open"},
    {"^isinstance", kCFunction, "builtins", "isinstance"},
    {"^hasattr", kCFunction, "builtins", "hasattr"},
    {"^enumerate", kType, nullptr, "enumerate"},
    {"^max", kCFunction, "builtins", "max"},
    {"sys", kModule, nullptr, "sys"},
    {"sys.audit", kCFunction, "sys", "audit"},
    {"sys.maxsize", kInteger, nullptr, nullptr},
    {"stat.S_ISFIFO", kCFunction, "_stat", "S_ISFIFO"},
    {"stat.S_IMODE", kCFunction, "_stat", "S_IMODE"},
    {"os.stat", kCFunction, "posix", "stat"},
    {"os.fstat", kCFunction, "posix", "fstat"},
    {"os.sendfile", kCFunction, "posix", "sendfile"},
    {"os.chmod", kCFunction, "posix", "chmod"},
    {"os.DirEntry", kType, nullptr, "posix.DirEntry"},
    {"os.path.isdir", kFunction, "genericpath", "isdir"},
    {"os.path.isdir/os.stat", kCFunction, "posix", "stat"},
    {"os.path.isdir/stat.S_ISDIR", kCFunction, "_stat", "S_ISDIR"},
    {"os.path.samefile", kFunction, "genericpath", "samefile"},
    {"os.path.samefile/os.stat", kCFunction, "posix", "stat"},
    {"os.path.samefile/samestat", kFunction, "genericpath", "samestat"},
};

#else

// shutil.py of 2.7: copy -> os.path.isdir, copyfile (_samefile, os.stat,
// stat.S_ISFIFO, open, copyfileobj), copymode (os.stat, stat.S_IMODE, os.chmod).
constexpr Expect kCopy[] = {
    {"copy", kFunction, "shutil", "copy"},
    {"copyfile", kFunction, "shutil", "copyfile"},
    {"copymode", kFunction, "shutil", "copymode"},
    {"_samefile", kFunction, "shutil", "_samefile"},
    {"copyfileobj", kFunction, "shutil", "copyfileobj"},
    {"open", kAbsent, nullptr, nullptr},
    {"hasattr", kAbsent, nullptr, nullptr},
    {"^open", kCFunction, "__builtin__", "open"},
    {"^hasattr", kCFunction, "__builtin__", "hasattr"},
    {"stat.S_ISFIFO", kFunction, "stat", "S_ISFIFO"},
    {"stat.S_ISFIFO/S_IFMT", kFunction, "stat", "S_IFMT"},
    {"stat.S_IMODE", kFunction, "stat", "S_IMODE"},
    {"os.stat", kCFunction, "posix", "stat"},
    {"os.chmod", kCFunction, "posix", "chmod"},
    {"os.path.isdir", kFunction, "genericpath", "isdir"},
    {"os.path.isdir/os.stat", kCFunction, "posix", "stat"},
    {"os.path.isdir/stat.S_ISDIR", kFunction, "stat", "S_ISDIR"},
    {"os.path.samefile", kFunction, "posixpath", "samefile"},
    {"os.path.samefile/os.stat", kCFunction, "posix", "stat"},
    {"os.path.samefile/samestat", kFunction, "posixpath", "samestat"},
};

#endif

}  // namespace

const Table kCopyNames = {kCopy, sizeof kCopy / sizeof kCopy[0]};

}  // namespace host::native
