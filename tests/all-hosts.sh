#!/usr/bin/env bash
# Builds the module for every supported host that this machine has and runs the
# whole test suite against each, one build tree per host (build/hosts/X.Y):
#
#   tests/all-hosts.sh                      every supported host
#   tests/all-hosts.sh 2.7 3.12             only these
#   tests/all-hosts.sh --sanitize 2.7 3.12  the sanitizer build (build/hosts/X.Y-sanitize)
#   tests/all-hosts.sh --tsan 3.12          the ThreadSanitizer build (build/hosts/X.Y-tsan)
#   tests/all-hosts.sh --werror             compiler warnings as errors (as CI builds)
#
# Python 3.14 and 3.15, where the machine lacks them, are tested in a root of Debian's
# own builds by tests/current-hosts.sh (with their debug builds, and with clang), whose
# closing lines join these; not with --sanitize or --tsan.
#
# A host that the machine lacks is reported as skipped, never as passed. The
# status is 1 when a host failed to build or to pass, or when no host was found.
set -uo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
tsan=OFF
werror=OFF
tag=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=ON; tag="-sanitize" ;;
    --tsan) tsan=ON; tag="-tsan" ;;
    --werror) werror=ON ;;
    *) break ;;
  esac
  shift
done
if [ $# -gt 0 ]; then
  versions=("$@")
else
  mapfile -t versions < <(cmake -P cmake/find-host.cmake)
fi
jobs=$(nproc 2>/dev/null || echo 2)

summary=()
ran=0
failed=0
current=()
for version in "${versions[@]}"; do
  host=$(cmake -DVERSION="$version" -P cmake/find-host.cmake 2>/dev/null)
  if [ -z "$host" ] && [ $sanitize$tsan = OFFOFF ] && [[ "$version" =~ ^3\.1[45]$ ]]; then
    current+=("$version")
    continue
  fi
  if [ -z "$host" ]; then
    summary+=("Python $version: skipped (no python$version on PATH or in pyenv)")
    continue
  fi
  tree=build/hosts/$version$tag
  echo "=== Python $version ($host): $tree"
  mkdir -p "$tree"
  if ! { cmake -S . -B "$tree" -DQUORVEL_PYTHON="$host" -DQUORVEL_SANITIZE=$sanitize -DQUORVEL_TSAN=$tsan \
           -DQUORVEL_WERROR=$werror && cmake --build "$tree" -j "$jobs"; } \
       >"$tree/build.log" 2>&1; then
    cat "$tree/build.log"
    summary+=("Python $version: FAILED to build (see $tree/build.log)")
    failed=$((failed + 1))
    continue
  fi
  ran=$((ran + 1))
  if ctest --test-dir "$tree" --output-on-failure -j "$jobs"; then
    summary+=("Python $version: passed")
  else
    summary+=("Python $version: FAILED")
    failed=$((failed + 1))
  fi
done

if [ ${#current[@]} -gt 0 ]; then
  echo "=== Python ${current[*]}: tests/current-hosts.sh"
  flags=()
  [ $werror = OFF ] || flags+=(--werror)
  log=$(mktemp)
  tests/current-hosts.sh "${flags[@]}" "${current[@]}" | tee "$log"
  status=${PIPESTATUS[0]}
  before=$failed
  while IFS= read -r line; do
    summary+=("$line")
    case "$line" in
      *": passed") ran=$((ran + 1)) ;;
      *": FAILED"*) failed=$((failed + 1)) ;;
    esac
  done < <(grep -E '^Python 3\.[0-9]+.*: (passed|FAILED|skipped)' "$log")
  if [ "$status" != 0 ] && [ $failed = $before ]; then
    summary+=("Python ${current[*]}: FAILED (tests/current-hosts.sh ended with status $status)")
    failed=$((failed + 1))
  fi
  rm -f "$log"
fi

echo
printf '%s\n' "${summary[@]}"
if [ $ran -eq 0 ]; then
  echo "no host was found: nothing was tested"
  exit 1
fi
[ $failed -eq 0 ]
