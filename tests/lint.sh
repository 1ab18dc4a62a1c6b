#!/usr/bin/env bash
# Checks the form of the code, and fails on any finding:
#
#   - clang-format (.clang-format) over the C and C++ sources: any difference;
#   - flake8 (pyflakes and pycodestyle; settings in setup.cfg) over bin/, backend/,
#     tests/, bench/ and cmake/;
#   - the Python 2.7 interpreter's compile check of the code that runs on 2.7 hosts
#     (the command, the build backend, the wheel maker, the test driver, the 2.7 baseline),
#     where discovery finds a 2.7.
#
#   tests/lint.sh
#
# Debian's packages: clang-format (version 14 is what the sources are formatted with)
# and flake8. The build's own check, warnings as errors: tests/all-hosts.sh --werror.
set -uo pipefail
cd "$(dirname "$0")/.."

failed=()

mapfile -t sources < <(find src tests -name '*.c' -o -name '*.cpp' -o -name '*.h' | sort)
echo "=== clang-format: ${#sources[@]} files"
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  failed+=("clang-format (clang-format -i FILE applies it)")
fi

echo "=== flake8"
if ! flake8 bin/quorvel bin backend tests bench cmake; then
  failed+=(flake8)
fi

python2=$(cmake -DVERSION=2.7 -P cmake/find-host.cmake 2>/dev/null)
py2_sources=(bin/quorvel bin/quorvel_command/*.py backend/quorvel_build/*.py
             cmake/make_wheel.py tests/host_driver.py bench/baseline.py)
if [ -n "$python2" ]; then
  echo "=== Python 2.7 compile check: ${#py2_sources[@]} files"
  # compile() only: nothing is run, and no .pyc is written beside the sources.
  if ! "$python2" -c "
import sys
for path in sys.argv[1:]:
    with open(path) as source:
        compile(source.read(), path, 'exec')
" "${py2_sources[@]}"; then
    failed+=("the Python 2.7 compile check")
  fi
else
  echo "=== Python 2.7 compile check: skipped (no python2.7 on PATH or in pyenv)"
fi

if [ ${#failed[@]} -gt 0 ]; then
  printf 'lint: FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "lint: passed"
