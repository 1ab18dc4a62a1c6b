# Runs inside the host (Python 2.7 or 3) for one load of the module: the
# optional code before the load, the load itself, the optional code after it,
# then the load's outcome as JSON for the harness (tests/loading.py).
#
# What the driver needs after the load it imports first: the code before the
# load may take away what an import needs (a test deletes the built-in range,
# which importing json uses, or puts None in sys.modules). None of these is a
# module that the run imports.
import binascii
import json
import os
import sys
import types


def _main():
    env = os.environ
    if env.get('QUORVEL_BEFORE'):
        exec(compile(env['QUORVEL_BEFORE'], '<before>', 'exec'), {'sys': sys})
    error = None
    script = env.get('QUORVEL_SCRIPT')  # a plain program to run in place of the load
    scope = {'__name__': '__main__', '__builtins__': __builtins__}
    try:
        if script:
            with open(script) as source:
                code = compile(source.read(), script, 'exec')
            exec(code, scope)
        else:
            import quorvel  # noqa: F401
    except BaseException:
        error = sys.exc_info()
    # What the code before the load limited for the load alone (the fuzzer's RLIMIT_AS),
    # so that the outcome can be reported.
    for restore in getattr(sys, 'fuzz_restore', []):
        restore()

    try:
        text_type, integer_types = unicode, (int, long)  # noqa: F821  (Python 2.7)
    except NameError:
        text_type, integer_types = str, (int,)

    def hexlify(data):
        return binascii.hexlify(data).decode('ascii')

    def encode(value):
        if isinstance(value, bool) or value is None or isinstance(value, integer_types):
            return value
        if isinstance(value, str):  # the host's own string: bytes on 2.7, text on 3
            if str is bytes:
                return ['str', hexlify(value)]
            return ['str', hexlify(value.encode('utf-8', 'surrogateescape'))]
        if isinstance(value, text_type):  # unicode on 2.7
            return ['unicode', hexlify(value.encode('utf-8'))]
        if isinstance(value, bytes):  # bytes on 3
            return ['bytes', hexlify(value)]
        if isinstance(value, (list, tuple)):
            return [type(value).__name__, [encode(item) for item in value]]
        if isinstance(value, dict):
            return ['dict', [[encode(k), encode(v)] for k, v in value.items()]]
        if isinstance(value, types.ModuleType):
            return ['module', value.__name__]
        return ['object', type(value).__name__]

    module = sys.modules.get('quorvel')
    namespace = None if module is None else vars(module)
    outcome = {'exception': None, 'attributes': None, 'after': None,
               'in_modules': 'quorvel' in sys.modules}
    if error is not None:
        kind, value, tb = error
        frames, module_frames = [], []
        while tb is not None:
            frame = tb.tb_frame
            frames.append([frame.f_code.co_filename, tb.tb_lineno, frame.f_code.co_name])
            if frame.f_code.co_name == 'init quorvel':
                # The run state of a failed run stays reachable here, also where
                # the host keeps no module.
                module_frames.append([tb.tb_lineno, frame.f_lineno, frame.f_code.co_filename])
                if namespace is None:
                    namespace = frame.f_globals
                module_frames[-1].append(frame.f_globals is namespace)
            tb = tb.tb_next
        outcome['exception'] = {
            'type': kind.__name__,
            'types': [c.__name__ for c in kind.__mro__],
            'message': encode(str(value) if not isinstance(value, text_type) else value),
            'traceback': frames,
            'module_frames': module_frames,
        }
    if script:
        outcome['attributes'] = dict((k, encode(v)) for k, v in scope.items()
                                     if k != '__builtins__')
    elif namespace is not None:
        outcome['attributes'] = dict((k, encode(v)) for k, v in namespace.items())
    if env.get('QUORVEL_AFTER'):
        after = {'sys': sys, 'm': module, 'ns': namespace, 'error': error, 'result': None}
        exec(compile(env['QUORVEL_AFTER'], '<after>', 'exec'), after)
        outcome['after'] = encode(after['result'])
    with open(env['QUORVEL_OUTCOME'], 'w') as out:
        json.dump(outcome, out)


_main()
