/* Put before the host (Python 2.7 or 3) by the init tests to make it behave in ways
   that a healthy host never does:
     QUORVEL_FAKE_VERSION=S        Py_GetVersion answers S;
     QUORVEL_FAULT=module-silent   creating the module "quorvel" fails, raising nothing;
     QUORVEL_FAULT=module-raise    creating it fails with MemoryError;
     QUORVEL_FAULT=frame           the traceback frame "init quorvel" can't be made;
     QUORVEL_FAULT=traceback       such a frame can't be added to the traceback;
     QUORVEL_FAULT=no-tmpfile      no file system makes a file without a name
                                   (open with O_TMPFILE fails, as on NFS or FUSE);
     QUORVEL_FAULT=no-empty-path   the kernel refuses to link a descriptor by itself
                                   (linkat with AT_EMPTY_PATH fails with ENOENT, as
                                   for a process without CAP_DAC_READ_SEARCH before
                                   Linux 6.10);
     QUORVEL_FAULT=change-at-line  where the host first writes a text holding
                                   QUORVEL_FAULT_LINE to its standard output, another
                                   program seems to change the file QUORVEL_FAULT_FILE
                                   in the meantime: after a pause, its middle byte is
                                   turned over in place (its size and inode kept).
   Everything else goes to the host's own functions.

   Where the host's C API is in a shared library of its own, this library is preloaded
   (LD_PRELOAD), and comes before it. Where the host's executable carries the C API
   itself, which comes before any preloaded library, the same code is built as a module
   "quorvel" (QUORVEL_FAULTS_MODULE) that needs the real module and hands the load on to
   it; loaded with RTLD_DEEPBIND, the real module's calls find these functions first. */
#define _GNU_SOURCE
#include <Python.h>
#include <frameobject.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int fault(const char* name) {
  const char* chosen = getenv("QUORVEL_FAULT");
  return chosen != NULL && strcmp(chosen, name) == 0;
}

static int is_init_frame(PyCodeObject* code) {
#if PY_MAJOR_VERSION >= 3
  return code != NULL && PyUnicode_Check(code->co_name) &&
         PyUnicode_CompareWithASCIIString(code->co_name, "init quorvel") == 0;
#else
  return code != NULL && PyString_Check(code->co_name) &&
         strcmp(PyString_AS_STRING(code->co_name), "init quorvel") == 0;
#endif
}

/* The host's own function `name`: the next one after this library where it is preloaded;
   else (built as the module, whose next ones don't hold the host) the program's. */
static void* host_function(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  return found != NULL ? found : dlsym(dlopen(NULL, RTLD_NOW | RTLD_NOLOAD), name);
}

/* The code record of a frame, borrowed. */
static PyCodeObject* code_of(PyFrameObject* frame) {
#if PY_VERSION_HEX >= 0x03090000
  PyCodeObject* code = PyFrame_GetCode(frame);
  Py_DECREF(code); /* the frame holds it */
  return code;
#else
  return frame->f_code;
#endif
}

const char* Py_GetVersion(void) {
  static const char* (*real)(void);
  const char* version = getenv("QUORVEL_FAKE_VERSION");
  if (version != NULL) return version;
  if (real == NULL) real = (const char* (*)(void))host_function("Py_GetVersion");
  return real();
}

#if PY_MAJOR_VERSION >= 3
PyObject* PyModule_Create2(PyModuleDef* definition, int api) {
  static PyObject* (*real)(PyModuleDef*, int);
  if (strcmp(definition->m_name, "quorvel") == 0 && fault("module-silent")) return NULL;
  if (strcmp(definition->m_name, "quorvel") == 0 && fault("module-raise")) return PyErr_NoMemory();
  if (real == NULL) real = (PyObject * (*)(PyModuleDef*, int)) host_function("PyModule_Create2");
  return real(definition, api);
}
#else
PyObject* Py_InitModule4_64(const char* name, PyMethodDef* methods, const char* doc, PyObject* self,
                            int api) {
  static PyObject* (*real)(const char*, PyMethodDef*, const char*, PyObject*, int);
  if (strcmp(name, "quorvel") == 0 && fault("module-silent")) return NULL;
  if (strcmp(name, "quorvel") == 0 && fault("module-raise")) return PyErr_NoMemory();
  if (real == NULL)
    real = (PyObject * (*)(const char*, PyMethodDef*, const char*, PyObject*, int))
        host_function("Py_InitModule4_64");
  return real(name, methods, doc, self, api);
}
#endif

PyFrameObject* PyFrame_New(PyThreadState* thread, PyCodeObject* code, PyObject* globals,
                           PyObject* locals) {
  static PyFrameObject* (*real)(PyThreadState*, PyCodeObject*, PyObject*, PyObject*);
  if (is_init_frame(code) && fault("frame")) {
    PyErr_NoMemory();
    return NULL;
  }
  if (real == NULL)
    real = (PyFrameObject * (*)(PyThreadState*, PyCodeObject*, PyObject*, PyObject*))
        host_function("PyFrame_New");
  return real(thread, code, globals, locals);
}

int PyTraceBack_Here(PyFrameObject* frame) {
  static int (*real)(PyFrameObject*);
  if (is_init_frame(code_of(frame)) && fault("traceback")) {
    PyErr_NoMemory();
    return -1;
  }
  if (real == NULL) real = (int (*)(PyFrameObject*))host_function("PyTraceBack_Here");
  return real(frame);
}

/* open and open64, with their mode where the flags take one. (Python.h makes open
   the name of open64: each is defined under its symbol.) */
int open_of_c(const char* path, int flags, ...) __asm__("open");
int open64_of_c(const char* path, int flags, ...) __asm__("open64");

static int open_as(const char* symbol, const char* path, int flags, mode_t mode) {
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, symbol);
  if ((flags & O_TMPFILE) == O_TMPFILE && fault("no-tmpfile")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(path, flags, mode);
}

int open_of_c(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode =
      (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return open_as("open", path, flags, mode);
}

int open64_of_c(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode =
      (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return open_as("open64", path, flags, mode);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  int (*real)(int, const char*, int, const char*, int) =
      (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
  if ((flags & AT_EMPTY_PATH) && fault("no-empty-path")) {
    errno = ENOENT;
    return -1;
  }
  return real(from_folder, from, to_folder, to, flags);
}

/* The middle byte of the file at `path`, turned over in place. */
static void turn_over_middle(const char* path) {
  int (*real_open)(const char*, int, ...) =
      (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  const int fd = real_open(path, O_RDWR | O_CLOEXEC);
  const off_t middle = fd >= 0 ? lseek(fd, 0, SEEK_END) / 2 : 0;
  unsigned char byte;
  if (fd >= 0 && pread(fd, &byte, 1, middle) == 1) {
    byte = (unsigned char)~byte;
    if (pwrite(fd, &byte, 1, middle) != 1) abort();
  }
  if (fd >= 0) close(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*real)(int, const void*, size_t);
  static int changed;
  const char* line = getenv("QUORVEL_FAULT_LINE");
  const char* file = getenv("QUORVEL_FAULT_FILE");
  if (real == NULL) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (fd == 1 && !changed && fault("change-at-line") && line != NULL && file != NULL &&
      memmem(data, size, line, strlen(line)) != NULL) {
    /* Time for the work ahead to look at the entries after this one. */
    const struct timespec pause = {0, 200 * 1000 * 1000};
    changed = 1;
    nanosleep(&pause, NULL);
    turn_over_middle(file);
  }
  return real(fd, data, size);
}

#ifdef QUORVEL_FAULTS_MODULE
/* The load, handed on to the real module's init function, which this one needs. */
#if PY_MAJOR_VERSION >= 3
PyMODINIT_FUNC PyInit_quorvel(void) {
  PyObject* (*init)(void) = (PyObject * (*)(void)) dlsym(RTLD_NEXT, "PyInit_quorvel");
  return init();
}
#else
PyMODINIT_FUNC initquorvel(void) {
  void (*init)(void) = (void (*)(void))dlsym(RTLD_NEXT, "initquorvel");
  init();
}
#endif
#endif
