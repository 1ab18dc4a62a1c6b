#!/usr/bin/env bash
# Builds the module for the current hosts, Python 3.14 and 3.15, and runs the whole test
# suite against each, as tests/all-hosts.sh does for the hosts of this machine. They come
# from Debian's unstable distribution, in a root of their own (QUORVEL_SID_ROOT, by
# default build/sid-root), made with debootstrap on first use and reused after:
#
#   tests/current-hosts.sh                  3.14 and 3.15, each also as its debug build
#                                           (Py_DEBUG, under -X dev), 3.15 also with clang
#   tests/current-hosts.sh 3.14             only these
#   tests/current-hosts.sh --werror         compiler warnings as errors (as CI builds)
#   tests/current-hosts.sh --run CMD ...    one command in the root, in this checkout
#                                           (such as python3 tests/fuzz.py --host 3.14)
#
# The checkout is bound into the root at its own path, so that the build trees
# (build/hosts/3.14, 3.14-debug, 3.15, 3.15-debug, 3.15-clang) name the same files inside
# and out; the root gets /proc, /dev with a devpts of its own (the terminal tests open
# ptys) and a tmpfs on /dev/shm, in a mount namespace of this script's own, undone when it
# ends. The builds run side by side. Needs root (to make and enter the root) and, the
# first time, Debian's packages.
#
# The closing lines, one for each build, say `passed`, `FAILED` or `skipped` (a machine
# that can't make the root); the status is 1 when a build failed to build or to pass.
set -uo pipefail
cd "$(dirname "$0")/.."
checkout=$(pwd)
given=("$@")

# What the root holds: the hosts with their headers, venv and debug builds, the compilers
# (llvm: the archiver that clang's optimization across units needs), the build's tools,
# and valgrind and GNU time for the benchmark. A root made with another list is
# made anew.
PACKAGES=python3.14-dev,python3.15-dev,python3.14-venv,python3.15-venv,python3.14-dbg,python3.15-dbg,python3-pip,g++,clang,cmake,make,git,llvm,valgrind,time
SUITE=sid

root=${QUORVEL_SID_ROOT:-build/sid-root}
case "$root" in
  /*) ;;
  *) root=$checkout/$root ;;
esac

werror=OFF
flags=()
run=()
while [ $# -gt 0 ]; do
  case "$1" in
    --werror) werror=ON; flags+=(--werror) ;;
    --run) shift; run=("$@"); set --; break ;;
    --inside) inside=1 ;;
    *) break ;;
  esac
  shift
done
versions=("$@")
[ ${#versions[@]} -gt 0 ] || [ ${#run[@]} -gt 0 ] || versions=(3.14 3.15)

# --- Inside the root: the builds, side by side -------------------------------------------

# One build (`name`: its tree under build/hosts and its closing line's words) for the
# interpreter `host`, with cmake's further settings; the suite runs with the settings
# `env` (such as PYTHONDEVMODE=1: -X dev for every host the tests start). Writes the
# closing line to the tree's `outcome`.
build_and_test() {
  local tree=build/hosts/$1 label=$2 host=$3 env=$4
  shift 4
  mkdir -p "$tree"
  rm -f "$tree/outcome"
  if ! { cmake -S . -B "$tree" -DQUORVEL_PYTHON="$host" -DQUORVEL_WERROR=$werror "$@" &&
         cmake --build "$tree" -j 4; } >"$tree/build.log" 2>&1; then
    echo "$label: FAILED to build (see $tree/build.log)" >"$tree/outcome"
    return
  fi
  # shellcheck disable=SC2086
  if env $env ctest --test-dir "$tree" --output-on-failure -j 4 >"$tree/test.log" 2>&1; then
    echo "$label: passed" >"$tree/outcome"
  else
    echo "$label: FAILED (see $tree/test.log)" >"$tree/outcome"
  fi
}

if [ -n "${inside:-}" ]; then
  trees=()
  skipped=()
  for version in "${versions[@]}"; do
    if ! command -v "python$version" >/dev/null; then
      skipped+=("Python $version: skipped (the root has no python$version)")
      continue
    fi
    build_and_test "$version" "Python $version" "python$version" "" &
    # The host's debug build (Py_DEBUG), and the module's with its assertions.
    build_and_test "$version-debug" "Python $version (debug build, -X dev)" \
      "python$version-dbg" PYTHONDEVMODE=1 -DCMAKE_BUILD_TYPE=Debug &
    trees+=("$version" "$version-debug")
    if [ "$version" = 3.15 ]; then
      # A second compiler, on one host; the project's backend (pip install .) takes it too.
      build_and_test "$version-clang" "Python $version (clang)" "python$version" \
        "CC=clang CXX=clang++" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ &
      trees+=("$version-clang")
    fi
  done
  wait
  status=0
  for tree in "${trees[@]}"; do
    echo "=== build/hosts/$tree"
    outcome=$(cat "build/hosts/$tree/outcome" 2>/dev/null || echo "$tree: FAILED (no outcome)")
    case "$outcome" in
      *passed) tail -n 3 "build/hosts/$tree/test.log" ;;
      *"to build"*) cat "build/hosts/$tree/build.log"; status=1 ;;
      *) cat "build/hosts/$tree/test.log"; status=1 ;;
    esac
  done
  echo
  for tree in "${trees[@]}"; do
    cat "build/hosts/$tree/outcome" 2>/dev/null || echo "$tree: FAILED (no outcome)"
  done
  [ ${#skipped[@]} -eq 0 ] || printf "%s\n" "${skipped[@]}"
  exit $status
fi

# --- Outside: the root, its mounts, then the same script inside it ----------------------

skip() {
  for version in "${versions[@]}"; do
    echo "Python $version: skipped ($1)"
  done
  [ ${#run[@]} -eq 0 ] || echo "--run: $1" >&2
  exit 0
}

if [ "$(id -u)" != 0 ]; then
  skip "making and entering the root of Debian's unstable distribution needs root"
fi

if [ "$(cat "$root/.quorvel-packages" 2>/dev/null)" != "$PACKAGES" ]; then
  echo "=== making the root $root (Debian $SUITE: $PACKAGES)"
  if ! command -v debootstrap >/dev/null; then
    { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap; } \
      >/dev/null 2>&1 || skip "debootstrap is missing and can't be installed"
  fi
  rm -rf "$root.new"
  mkdir -p "$(dirname "$root")"
  if ! debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$root.new" \
       >"$root.log" 2>&1; then
    tail -n 20 "$root.log"
    for version in "${versions[@]}"; do
      echo "Python $version: FAILED (the root could not be made: see $root.log)"
    done
    exit 1
  fi
  rm -rf "$root"
  echo "$PACKAGES" >"$root.new/.quorvel-packages"
  mv "$root.new" "$root"
fi

# In a mount namespace of its own, whose mounts go with it.
if [ -z "${QUORVEL_SID_MOUNTED:-}" ]; then
  QUORVEL_SID_MOUNTED=1 exec unshare --mount --propagation private "$0" "${given[@]}"
fi

common=$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null)
case "$common" in
  "$checkout"/*) common="" ;;
esac
mounted=()
unmount() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[$i]}" 2>/dev/null
  done
}
trap unmount EXIT
mount_in() {
  local target=$root$1
  shift
  mkdir -p "$target" && mount "$@" "$target" && mounted+=("$target")
}
mount_in /proc -t proc proc &&
  mount_in /dev --bind /dev &&
  mount_in /dev/pts -t devpts -o newinstance,ptmxmode=0666 devpts &&
  mount_in /dev/shm -t tmpfs -o mode=1777 tmpfs &&
  mount_in "$checkout" --bind "$checkout" &&
  # A worktree's git folder lies outside it.
  { [ -z "$common" ] || mount_in "$common" --bind "$common"; } || {
    echo "the root's mounts failed" >&2
    exit 1
  }

inner=(env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8
       TERM="${TERM:-dumb}" ${CI:+CI=$CI})
if [ ${#run[@]} -gt 0 ]; then
  chroot "$root" "${inner[@]}" bash -c 'cd "$1" && shift && exec "$@"' - "$checkout" "${run[@]}"
else
  chroot "$root" "${inner[@]}" bash -c 'cd "$1" && shift && exec "$@"' - "$checkout" \
    tests/current-hosts.sh --inside "${flags[@]}" "${versions[@]}"
fi
