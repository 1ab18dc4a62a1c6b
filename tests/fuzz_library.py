"""Host code that changes the host's library under the run, for the fuzzer's cases
(fuzz_cases.host_code): step functions wrapped to return objects of other types,
functions forged under a library module's own file name, a thread that rebinds a name
while a copy's data is on its way. Each returns lines of host code (2.7 and 3) and
marks the case's features; what they change is seen by all of a case's runs alike.

Where host code records calls, it appends them to sys.fuzz_calls, which the fuzzer
compares (AFTER in fuzz.py).
"""

# The list that wrappers and forged functions record their calls in, made once
# whichever of them comes first.
CALLS = "sys.fuzz_calls = getattr(sys, 'fuzz_calls', [])"

# Objects of other types for a step's result `r` (host code expressions), by step.
# "builtin": an object of a type of the host's own C code; "own": an object of a class
# of the host code (a subclass of a built-in type, or a class of its own).
RETURNS = {
    "parse": {
        "builtin": ["_fuzz_namespace(getroot=r.getroot, write=r.write)",
                    "_fuzz_module(r)"],
        "own": ["_fuzz_carrier(_FuzzDict, r)", "_fuzz_carrier(_FuzzTuple, r)",
                "_FuzzTree(r.getroot())"],
    },
    "join": {
        "builtin": ["str(r)"],
        "own": ["_FuzzText(r)", "_fuzz_path_like(r)"],
    },
    "splitext": {
        "builtin": ["list(r)", "iter(r)"],
        "own": ["_FuzzTuple(r)", "(_FuzzText(r[0]), r[1])"],
    },
    "copy": {
        "builtin": ["_fuzz_namespace(result=r)", "len(args)", "None"],
        "own": ["_FuzzText(args[1])", "_FuzzDict(copied=r)"],
    },
    "write": {
        "builtin": ["_fuzz_namespace(result=r)", "(r,)"],
        "own": ["_FuzzTuple((r,))"],
    },
}

# Where each step's function stands: (host code for its owner, name, a method).
STEP_FUNCTIONS = {
    "parse": ("_ET", "parse", False),
    "join": ("os.path", "join", False),
    "splitext": ("os.path", "splitext", False),
    "copy": ("shutil", "copy", False),
    "write": ("_ET.ElementTree", "write", True),
}

RETURNING = r'''
import shutil, types
from xml.etree import ElementTree as _ET
def _fuzz_module(tree):
    # An object of a C type of the host without a dictionary of its own type.
    carrier = types.ModuleType('tree')
    carrier.getroot, carrier.write = tree.getroot, tree.write
    return carrier
def _fuzz_namespace(**kwargs):
    if hasattr(types, 'SimpleNamespace'):
        return types.SimpleNamespace(**kwargs)
    carrier = types.ModuleType('namespace')
    carrier.__dict__.update(kwargs)
    return carrier
class _FuzzDict(dict):
    pass
class _FuzzTuple(tuple):
    pass
class _FuzzText(str):
    # Its own formatting and concatenation, which the progress line and the paths use.
    def __format__(self, format_spec):
        return "<%s>" % str.__format__(self, format_spec)
    def __add__(self, other):
        return _FuzzText(str.__add__(self, other))
class _FuzzTree(_ET.ElementTree):
    pass
def _fuzz_carrier(kind, tree):
    carrier = kind()
    carrier.getroot, carrier.write = tree.getroot, tree.write
    return carrier
class _FuzzPath(object):
    def __init__(self, path):
        self.path = path
    def __fspath__(self):
        return self.path
    def __repr__(self):
        return '_FuzzPath(%r)' % self.path
def _fuzz_path_like(path):
    return _FuzzPath(path) if hasattr(os, 'fspath') else _FuzzText(path)
def _fuzz_returning(owner, name, method, make):
    original = owner.__dict__[name] if method else getattr(owner, name)
    def wrapper(*args, **kwargs):
        return make(original(*args, **kwargs), args)
    setattr(owner, name, wrapper)
'''


def returning(rng, case):
    """Step functions wrapped to return objects of built-in types or of the host code's
    own classes in place of their results."""
    lines = RETURNING.strip("\n").splitlines()
    steps = rng.sample(sorted(RETURNS), rng.randrange(1, 4))
    if rng.random() < 0.5 and "parse" not in steps:
        steps.append("parse")  # the object every later step of the entry uses
    for step in steps:
        kind = rng.choice(["builtin", "own"])
        case.mark("returns-builtin" if kind == "builtin" else "returns-own-class")
        owner, name, method = STEP_FUNCTIONS[step]
        lines.append("_fuzz_returning(%s, %r, %r, lambda r, args: %s)"
                     % (owner, name, method, rng.choice(RETURNS[step][kind])))
    return lines


# Functions that a native path relies on, which host code may forge: (module, its
# name as host code imports it, where the function stands: "" for the module itself or
# a class of it, the function's name, other places that hold the same function), by
# host major version.
FORGEABLE = {
    3: [("shutil", "shutil", "", "copy", []), ("shutil", "shutil", "", "copyfile", []),
        ("shutil", "shutil", "", "copymode", []), ("shutil", "shutil", "", "_samefile", []),
        ("shutil", "shutil", "", "_stat", []), ("shutil", "shutil", "", "_fastcopy_sendfile", []),
        ("posixpath", "posixpath", "", "join", []),
        ("posixpath", "posixpath", "", "splitext", []),
        ("posixpath", "posixpath", "", "_get_sep", []),
        ("genericpath", "genericpath", "", "_splitext", []),
        ("genericpath", "genericpath", "", "isdir", ["posixpath"]),
        ("xml.etree.ElementTree", "_ET", "", "parse", []),
        ("xml.etree.ElementTree", "_ET", "ElementTree", "parse", []),
        ("xml.etree.ElementTree", "_ET", "ElementTree", "write", []),
        ("xml.etree.ElementTree", "_ET", "", "_escape_cdata", []),
        ("xml.etree.ElementTree", "_ET", "", "_escape_attrib", []),
        ("xml.etree.ElementTree", "_ET", "", "_namespaces", []),
        ("xml.etree.ElementTree", "_ET", "", "_serialize_xml", ["_serialize"])],
    2: [("shutil", "shutil", "", "copy", []), ("shutil", "shutil", "", "copyfile", []),
        ("shutil", "shutil", "", "copymode", []), ("shutil", "shutil", "", "_samefile", []),
        ("shutil", "shutil", "", "copyfileobj", []),
        ("posixpath", "posixpath", "", "join", []),
        ("posixpath", "posixpath", "", "splitext", []),
        ("genericpath", "genericpath", "", "_splitext", []),
        ("genericpath", "genericpath", "", "isdir", ["posixpath"]),
        ("xml.etree.ElementTree", "_ET", "", "parse", []),
        ("xml.etree.ElementTree", "_ET", "ElementTree", "parse", []),
        ("xml.etree.ElementTree", "_ET", "ElementTree", "write", []),
        ("xml.etree.ElementTree", "_ET", "XMLParser", "feed", []),
        ("xml.etree.ElementTree", "_ET", "TreeBuilder", "start", []),
        ("xml.etree.ElementTree", "_ET", "Element", "items", []),
        ("xml.etree.ElementTree", "_ET", "", "_escape_cdata", []),
        ("xml.etree.ElementTree", "_ET", "", "_namespaces", []),
        ("xml.etree.ElementTree", "_ET", "", "_serialize_xml", ["_serialize"])],
}

# Host code that compiles a function under its module's file name (or the file name
# that the module's own code carries, "<frozen posixpath>" on 3.11 and later) into the
# module's namespace, with the original's parameters and defaults: it records its call
# and does the original's work, or (copymode, _samefile) something else.
FORGING = r'''
def _fuzz_forge(module, owner, name, also, behaviour, own_file):
    where = getattr(module, owner) if owner else module
    # A class the case has replaced by a subclass of it has the name from its base.
    original = next(k.__dict__[name] for k in (where.__mro__ if owner else [where])
                    if name in k.__dict__)
    code = original.__code__
    params = list(code.co_varnames[:code.co_argcount])
    keep = '_fuzz_original_%s_%s' % (owner, name)
    call = '%s(%s)' % (keep, ', '.join(params + ['*_fuzz_a', '**_fuzz_k']))
    body = {'record': 'return ' + call,
            'chmod': 'os.chmod(%s, 0o640)' % (params[1] if len(params) > 1 else 'None'),
            'same': 'return True'}[behaviour]
    source = 'def %s(%s):\n    _fuzz_calls.append(%r)\n    %s\n' % (
        name, ', '.join(params + ['*_fuzz_a', '**_fuzz_k']), 'forged %s' % name, body)
    namespace = vars(module)
    namespace[keep], namespace['_fuzz_calls'] = original, sys.fuzz_calls
    saved = namespace.get(name)
    exec(compile(source, code.co_filename if own_file else module.__file__, 'exec'), namespace)
    forged = namespace[name]
    if owner:
        if saved is None:
            del namespace[name]
        else:
            namespace[name] = saved
        setattr(where, name, forged)
    forged.__defaults__ = original.__defaults__
    if getattr(original, '__kwdefaults__', None) is not None:
        forged.__kwdefaults__ = dict(original.__kwdefaults__)
    for other in also:
        if other == '_serialize':
            module._serialize['xml'] = forged
        else:
            setattr(sys.modules[other], name, forged)
'''


def forged(rng, case, machine):
    """One to three functions of shutil, posixpath, genericpath or ElementTree forged
    under their modules' own file names (as compiled code can): the native path's
    watch sees the host's name, module and file, while the host's call runs the forged
    function."""
    lines = [CALLS, "import os, shutil, posixpath, genericpath",
             "from xml.etree import ElementTree as _ET"] + FORGING.strip("\n").splitlines()
    table = FORGEABLE[machine.version[0]]
    for module, imported, owner, name, also in rng.sample(table, rng.randrange(1, 4)):
        behaviour = "record"
        if name == "copymode" and rng.random() < 0.5:
            behaviour = "chmod"
        elif name == "_samefile" and rng.random() < 0.3:
            behaviour = "same"
        case.mark("forged-" + {"shutil": "shutil", "posixpath": "path", "genericpath": "path",
                               "xml.etree.ElementTree": "etree"}[module])
        if name == "_serialize_xml":
            # The forged function calls the original: two frames a level, and on 2.7 a
            # third count against the recursion limit, for that call with *args and
            # **kwargs (made through PyObject_Call, which counts one itself).
            case.frames_per_level = 3 if machine.version[0] == 2 else 2
        lines.append("_fuzz_forge(%s, %r, %r, %r, %r, %r)"
                     % (imported, owner, name, also, behaviour, rng.random() < 0.3))
    return lines


# A thread that waits until a destination has grown, then rebinds a name that the
# host's copy reads only after its data. Stopped by the fuzzer's code after the run
# (sys.fuzz_stop) when the destination never grows.
REBINDING = r'''
import threading, time, shutil, stat
sys.fuzz_stop = getattr(sys, 'fuzz_stop', [])
def _fuzz_rebinding(path, stop, os=os, time=time):
    while not stop.is_set():
        try:
            if os.stat(path).st_size > 0:
                break
        except OSError:
            pass
        time.sleep(0.0002)
    else:
        return
%s
_fuzz_stop_rebinding = threading.Event()
_fuzz_thread = threading.Thread(target=_fuzz_rebinding, args=(%r, _fuzz_stop_rebinding))
_fuzz_thread.daemon = True
_fuzz_thread.start()
sys.fuzz_stop.append(lambda: (_fuzz_stop_rebinding.set(), _fuzz_thread.join()))
'''

# What the thread rebinds: shutil.copymode (copy reads it after the data), os.chmod and
# stat.S_IMODE (copymode reads them).
REBINDINGS = {
    "copymode-records": [
        "    original = shutil.copymode",
        "    def copymode(src, dst, **kwargs):",
        "        sys.fuzz_calls.append('rebound copymode %s' % os.path.basename(dst))",
        "        return original(src, dst, **kwargs)",
        "    shutil.copymode = copymode"],
    "copymode-chmods": [
        "    shutil.copymode = lambda src, dst, **kwargs: os.chmod(dst, 0o604)"],
    "chmod-records": [
        "    original = os.chmod",
        "    def chmod(path, mode, **kwargs):",
        "        sys.fuzz_calls.append('rebound chmod %s %o' % (os.path.basename(path), mode))",
        "        return original(path, mode, **kwargs)",
        "    os.chmod = chmod"],
    "imode": [
        "    stat.S_IMODE = lambda mode: 0o640"],
}

# The size of the image whose copy the thread watches: long enough on tmpfs (tens of
# milliseconds) for the thread to see the destination grow before the data is done.
WATCHED_SIZE = 64 << 20


def rebinding_thread(rng, case, destination):
    """Host code that starts the thread over `destination` (as the run's cwd sees it)."""
    case.mark("thread-rebinds")
    body = "\n".join(REBINDINGS[rng.choice(sorted(REBINDINGS))])
    return [CALLS] + (REBINDING % (body, destination)).strip("\n").splitlines()
