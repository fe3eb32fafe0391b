#!/usr/bin/env bash
# What tools/run.sh runs inside its environment, natively or inside the
# root alike, so that both paths take exactly the same steps.  It reads:
#
#   VORPIX_HOME     the checkout
#   VORPIX_PYTHON   the interpreter of the action
#   VORPIX_VENV     the action's venv (made here when missing)
#   VORPIX_ACTION   one of run.sh's actions
#   VORPIX_PY, VORPIX_FLAVOUR, VORPIX_SLOT, VORPIX_MODULES, VORPIX_LOGS,
#   SAN_FLAGS       as run.sh sets them
#
# and hands its arguments to the action.
set -euo pipefail
: "${VORPIX_HOME:?}" "${VORPIX_PYTHON:?}" "${VORPIX_VENV:?}" "${VORPIX_ACTION:?}" "${VORPIX_PY:?}"
cd "$VORPIX_HOME"
# shellcheck source=tools/stage.sh
. tools/stage.sh
PY="$VORPIX_PYTHON"
VENV="$VORPIX_VENV"
ACTION="$VORPIX_ACTION"
# The last line of every action but exec and the release ones.
finish() {
    if [ "$1" -eq 0 ]; then
        note "$ACTION passed in $(stage_elapsed "$T0")s"
    else
        note "$ACTION failed (exit $1) after $(stage_elapsed "$T0")s"
    fi
    exit "$1"
}
needs() { command -v "$1" >/dev/null || { note "$ACTION needs $1 on PATH"; exit 2; }; }
T0="$EPOCHREALTIME"
RC=0
# The actions that need neither the venv nor the package.
case "$ACTION" in
    dist|wheeltest) exec bash tools/release.sh "$@" ;;
    # Every shell script of the tree.
    lint)
        needs shellcheck
        note "running shellcheck $(shellcheck --version | sed -n 's/^version: //p')"
        shellcheck -x tools/*.sh .ci/run "$@" || RC=$?
        finish "$RC" ;;
esac
TAG="py$VORPIX_PY${VORPIX_FLAVOUR:+-$VORPIX_FLAVOUR}"
if [ ! -x "$VENV/bin/python" ]; then
    stage "venv-$TAG" "creating the venv $VENV" make_venv "$PY" "$VENV"
fi
VPY="$VENV/bin/python"
# The fuzz targets, built with clang, drive the engines without an
# interpreter: the venv only runs the driver (fuzz/fuzz.py).
if [ "$ACTION" = fuzz ]; then
    needs clang++
    note "running fuzz (python $VORPIX_PY, $(clang++ --version | head -n1))"
    "$VPY" fuzz/fuzz.py run "$@" || RC=$?
    finish "$RC"
fi
# The debug interpreter needs extension modules built for it: a release-ABI
# wheel loads there too, but its reference counting bypasses the totals that
# the leak hunt reads, so Pillow and pyahocorasick are built from source.
if [ "$ACTION" = leaks ]; then export PIP_NO_BINARY=pillow,pyahocorasick; fi
# Test tools and the stand-in for the host application module, then the
# package itself with its optional extra, through the normal build isolation.
stage "tools-$TAG" "installing the test tools" "$VPY" -m pip install -r requirements-test.txt ./faultdefs
BUILD_OPTS=()
# Each interpreter, slot and instrumented flavour keeps a build folder of its
# own (CMake itself keeps GCC from swapping the Debian debug headers for the
# release ones).
SUFFIX="${VORPIX_SLOT:+-$VORPIX_SLOT}"
[ "$VORPIX_PY" = 3.14 ] || SUFFIX="-py$VORPIX_PY$SUFFIX"
case "$ACTION" in
    leaks)    BUILD_DIR="build/dbg$SUFFIX" ;;
    sanitize) BUILD_DIR="build/asan$SUFFIX"
              BUILD_OPTS+=(--config-settings=cmake.define.VORPIX_EXTRA_FLAGS="$SAN_FLAGS") ;;
    *)        BUILD_DIR="${VORPIX_SLOT:+build/slot$SUFFIX}" ;;
esac
if [ -n "$BUILD_DIR" ]; then BUILD_OPTS+=(--config-settings=build-dir="$BUILD_DIR"); fi
if [ -n "${VORPIX_MODULES:-}" ]; then BUILD_OPTS+=(--config-settings=cmake.define.VORPIX_MODULES="$VORPIX_MODULES"); fi
stage "build-$TAG" "building the package (${BUILD_DIR:-build/<wheel tag>})" \
    "$VPY" -m pip install -v "${BUILD_OPTS[@]}" ".[fast]"
case "$ACTION" in
    sanitize)
        # The interpreter is not instrumented, so the ASan runtime must be
        # loaded first; PYTHONMALLOC=malloc lets ASan see every object.
        ASAN_LIB="$("${CXX:-g++}" -print-file-name=libasan.so)"
        [ -f "$ASAN_LIB" ] || { echo "no libasan.so beside ${CXX:-g++}" >&2; exit 2; }
        export LD_PRELOAD="$ASAN_LIB" PYTHONMALLOC=malloc
        export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=99:strict_init_order=1:detect_stack_use_after_return=1:check_initialization_order=1"
        export LSAN_OPTIONS="suppressions=$VORPIX_HOME/tools/lsan.supp:print_suppressions=0"
        export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=98"
        # Refuse to report a clean run of an uninstrumented build.
        "$VPY" - <<'PYEOF'
import importlib, sys
sys.path.insert(0, "tests")
from listed import MODULES  # csrc/modules.txt
for name in MODULES:
    path = importlib.import_module(name).__file__
    data = open(path, "rb").read()
    # The data module holds constants only: it has no checks to call.
    marks = [b"__asan_init"] + ([] if name.endswith("_ban_data") else [b"__asan_report", b"__ubsan_handle"])
    if not all(mark in data for mark in marks):
        sys.exit(f"run.sh: {path} is not built with the sanitizers")
PYEOF
        ;;
esac
note "running $ACTION (python $VORPIX_PY)"
T0="$EPOCHREALTIME"
case "$ACTION" in
    demo)  "$VPY" demo/demo.py "$@" || RC=$? ;;
    test)  (cd tests && "$VPY" -m pytest -p no:cacheprovider "$@") || RC=$? ;;
    bench) "$VPY" bench/bench.py "$@" || RC=$? ;;
    exec)  export PATH="$VENV/bin:$PATH"; exec "$@" ;;
    leaks) "$VPY" tools/leakhunt.py "$@" || RC=$? ;;
    faults) "$VPY" tools/faultsweep.py "$@" || RC=$? ;;
    # The whole suite, then every case of the leak hunt once (its error
    # paths under the sanitizers too).
    sanitize) { (cd tests && "$VPY" -m pytest -p no:cacheprovider "$@") \
                && "$VPY" tools/leakhunt.py --once; } || RC=$? ;;
    *) note "unknown action $ACTION"; exit 2 ;;
esac
finish "$RC"
