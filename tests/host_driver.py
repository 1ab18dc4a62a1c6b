# Runs inside the host (Python 2.7) for one load of the module: the optional
# code before the load, the load itself, the optional code after it, then a
# report as JSON for the harness. It imports nothing before the load that the
# host's start-up hasn't imported already.
import sys


def _main():
    import os
    env = os.environ
    if env.get('QUORVEL_BEFORE'):
        exec compile(env['QUORVEL_BEFORE'], '<before>', 'exec') in {'sys': sys}
    error = None
    script = env.get('QUORVEL_SCRIPT')  # a plain program to run in place of the load
    scope = {'__name__': '__main__', '__builtins__': __builtins__}
    try:
        if script:
            execfile(script, scope)
        else:
            import quorvel
    except BaseException:
        error = sys.exc_info()

    import json
    import traceback
    import types

    def encode(value):
        if isinstance(value, bool) or value is None or isinstance(value, (int, long)):
            return value
        if isinstance(value, str):
            return ['str', value.encode('hex')]
        if isinstance(value, unicode):
            return ['unicode', value.encode('utf-8').encode('hex')]
        if isinstance(value, (list, tuple)):
            return [type(value).__name__, [encode(item) for item in value]]
        if isinstance(value, dict):
            return ['dict', [[encode(k), encode(v)] for k, v in value.items()]]
        if isinstance(value, types.ModuleType):
            return ['module', value.__name__]
        return ['object', type(value).__name__]

    report = {'exception': None, 'attributes': None, 'after': None}
    if error is not None:
        kind, value, tb = error
        report['exception'] = {
            'type': kind.__name__,
            'message': encode(str(value) if not isinstance(value, unicode) else value),
            'traceback': [[f, n, fn] for f, n, fn, _ in traceback.extract_tb(tb)],
        }
    module = sys.modules.get('quorvel')
    if script:
        report['attributes'] = dict((k, encode(v)) for k, v in scope.items()
                                    if k != '__builtins__')
    elif module is not None:
        report['attributes'] = dict((k, encode(v)) for k, v in vars(module).items())
    if env.get('QUORVEL_AFTER'):
        after = {'sys': sys, 'm': module, 'error': error, 'result': None}
        exec compile(env['QUORVEL_AFTER'], '<after>', 'exec') in after
        report['after'] = encode(after['result'])
    with open(env['QUORVEL_REPORT'], 'w') as out:
        json.dump(report, out)


_main()
