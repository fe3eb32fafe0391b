#!/usr/bin/env bash
# One entry point for every set-up: finds or builds a CPython 3.14 with its
# headers, installs the package and its test tools into a venv, then runs
# the demonstration, the tests, the benchmarks or any command in it.
#
#   bash tools/run.sh demo            run demo/demo.py
#   bash tools/run.sh test [ARGS]     run pytest on tests/
#   bash tools/run.sh bench [ARGS]    run bench/bench.py
#   bash tools/run.sh exec CMD...     run CMD in the environment
#   bash tools/run.sh leaks [ARGS]    reference/memory leak hunt (debug interpreter)
#   bash tools/run.sh sanitize [ARGS] pytest under AddressSanitizer + UBSan
#   bash tools/run.sh faults [ARGS]   allocation-failure sweep of every public operation
#
# With python3.14 on PATH (or PYTHON=/path/to/python3.14) that interpreter is
# used directly.  Otherwise a Debian testing root is built once with
# debootstrap, cached under ${XDG_CACHE_HOME:-$HOME/.cache}/vorpix, and every
# command runs inside it through chroot, in a private mount namespace so the
# bind mounts vanish with the command however it ends.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/vorpix"
# Packages of the root; changing this list changes the stamp and rebuilds it.
ROOT_PACKAGES="python3 python3-dev python3-venv python3.14-dbg g++ make cmake ninja-build ca-certificates"
SUITE=forky

die() { echo "run.sh: $*" >&2; exit 1; }
log() { echo "run.sh: $*" >&2; }

usage() {
    sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 2
}

[ $# -ge 1 ] || usage
ACTION="$1"; shift

# --- the interpreter ---------------------------------------------------------

has_headers() {
    "$1" - <<'EOF' 2>/dev/null
import os, sys, sysconfig
ok = sys.version_info[:2] == (3, 14) and os.path.exists(
    os.path.join(sysconfig.get_paths()["include"], "Python.h"))
sys.exit(0 if ok else 1)
EOF
}

find_native_python() {
    if [ -n "${PYTHON:-}" ]; then
        has_headers "$PYTHON" || die "PYTHON=$PYTHON is not CPython 3.14 with its headers"
        command -v "$PYTHON"
        return 0
    fi
    if command -v python3.14 >/dev/null 2>&1 && has_headers python3.14; then
        command -v python3.14
        return 0
    fi
    return 1
}

# The Debian mirror this machine already uses, from its own apt configuration.
debian_mirror() {
    local uri=""
    if [ -d /etc/apt/sources.list.d ]; then
        uri=$(awk '
            /^Types:/ { deb = ($0 ~ /(^|[ \t])deb([ \t]|$)/) }
            /^URIs:/  { if (deb) for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }
        ' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($i !~ /security/) { print $i; exit } } }' \
            /etc/apt/sources.list | head -n1)
    fi
    [ -n "$uri" ] || die "no Debian mirror found in the apt configuration"
    echo "$uri"
}

ROOT="$CACHE/root-$SUITE"
STAMP_WANT="$SUITE|$ROOT_PACKAGES|$(uname -m)"

build_root() {
    if [ -f "$ROOT/.vorpix-stamp" ] && [ "$(cat "$ROOT/.vorpix-stamp")" = "$STAMP_WANT" ]; then
        return 0
    fi
    [ "$(id -u)" = 0 ] || die "building the CPython 3.14 root needs root (or put python3.14 on PATH)"
    if ! command -v debootstrap >/dev/null 2>&1; then
        log "installing debootstrap"
        apt-get update -qq >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >&2
    fi
    local mirror script
    mirror="$(debian_mirror)"
    script=/usr/share/debootstrap/scripts/sid
    [ -f "$script" ] || die "debootstrap has no sid script"
    log "building the $SUITE root in $ROOT (once)"
    rm -rf "$ROOT" "$ROOT.tmp"
    mkdir -p "$CACHE"
    debootstrap --variant=minbase --include="$(echo "$ROOT_PACKAGES" | tr ' ' ,)" \
        "$SUITE" "$ROOT.tmp" "$mirror" "$script" >&2 \
        || { rm -rf "$ROOT.tmp"; die "debootstrap failed"; }
    echo "$STAMP_WANT" > "$ROOT.tmp/.vorpix-stamp"
    mv "$ROOT.tmp" "$ROOT"
}

# --- what runs inside the environment ----------------------------------------

# Written as a script of its own so that the native and the chroot path run
# exactly the same steps.  $1 is the interpreter, $2 the venv, $3 the action.
INNER='
set -euo pipefail
PY="$1"; VENV="$2"; ACTION="$3"; shift 3
cd "$VORPIX_HOME"
if [ ! -x "$VENV/bin/python" ]; then
    "$PY" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
fi
VPY="$VENV/bin/python"
# The debug interpreter needs extension modules built for it: a release-ABI
# wheel loads there too, but its reference counting bypasses the totals that
# the leak hunt reads, so Pillow and pyahocorasick are built from source.
if [ "$ACTION" = leaks ]; then export PIP_NO_BINARY=pillow,pyahocorasick; fi
# Test tools and the stand-in for the host application module, then the
# package itself with its optional extra, through the normal build isolation.
"$VPY" -m pip install -q -r requirements-test.txt ./faultdefs
# VORPIX_SLOT gives a separate venv and build folder (parallel work);
# VORPIX_MODULES builds only the named modules.
BUILD_OPTS=()
# The instrumented builds keep build folders of their own (CMake itself
# keeps GCC from swapping the Debian debug headers for the release ones).
case "$ACTION" in
    leaks)    BUILD_DIR="build/dbg${VORPIX_SLOT:+-$VORPIX_SLOT}" ;;
    sanitize) BUILD_DIR="build/asan${VORPIX_SLOT:+-$VORPIX_SLOT}"
              BUILD_OPTS+=(--config-settings=cmake.define.VORPIX_EXTRA_FLAGS="$SAN_FLAGS") ;;
    *)        BUILD_DIR="${VORPIX_SLOT:+build/slot-$VORPIX_SLOT}" ;;
esac
if [ -n "$BUILD_DIR" ]; then BUILD_OPTS+=(--config-settings=build-dir="$BUILD_DIR"); fi
if [ -n "${VORPIX_MODULES:-}" ]; then BUILD_OPTS+=(--config-settings=cmake.define.VORPIX_MODULES="$VORPIX_MODULES"); fi
"$VPY" -m pip install -q "${BUILD_OPTS[@]}" ".[fast]"
case "$ACTION" in
    demo)  exec "$VPY" demo/demo.py "$@" ;;
    test)  cd tests && exec "$VPY" -m pytest -p no:cacheprovider "$@" ;;
    bench) exec "$VPY" bench/bench.py "$@" ;;
    exec)  export PATH="$VENV/bin:$PATH"; exec "$@" ;;
    leaks) exec "$VPY" tools/leakhunt.py "$@" ;;
    faults) exec "$VPY" tools/faultsweep.py "$@" ;;
    sanitize)
        # The interpreter is not instrumented, so the ASan runtime must be
        # loaded first; PYTHONMALLOC=malloc lets ASan see every object.
        ASAN_LIB="$(${CXX:-g++} -print-file-name=libasan.so)"
        [ -f "$ASAN_LIB" ] || { echo "no libasan.so beside ${CXX:-g++}" >&2; exit 2; }
        export LD_PRELOAD="$ASAN_LIB" PYTHONMALLOC=malloc
        export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=99:strict_init_order=1:detect_stack_use_after_return=1:check_initialization_order=1"
        export LSAN_OPTIONS="suppressions=$VORPIX_HOME/tools/lsan.supp:print_suppressions=0"
        export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=98"
        # Refuse to report a clean run of an uninstrumented build.
        "$VPY" - <<PYEOF
import importlib, sys
names = [line.strip() for line in open("csrc/modules.txt", encoding="utf-8")
         if line.strip() and not line.lstrip().startswith("#")]
for name in names:
    path = importlib.import_module(name).__file__
    data = open(path, "rb").read()
    # The data module holds constants only: it has no checks to call.
    marks = [b"__asan_init"] + ([] if name.endswith("_ban_data") else [b"__asan_report", b"__ubsan_handle"])
    if not all(mark in data for mark in marks):
        sys.exit(f"run.sh: {path} is not built with the sanitizers")
PYEOF
        # The whole suite, then every case of the leak hunt once (its error
        # paths under the sanitizers too).
        (cd tests && "$VPY" -m pytest -p no:cacheprovider "$@")
        exec "$VPY" tools/leakhunt.py --once ;;
    *)     echo "unknown action $ACTION" >&2; exit 2 ;;
esac
'

case "$ACTION" in demo|test|bench|exec|leaks|sanitize|faults) ;; *) usage ;; esac

# Flags of the sanitizer build (frame pointers and debug lines for readable
# reports; float-cast-overflow is not part of -fsanitize=undefined in GCC).
SAN_FLAGS="${SAN_FLAGS:--fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=all -g -O1}"
export SAN_FLAGS

# Each action's venv: the leak hunt has one of the debug interpreter, the
# sanitizer run one with the instrumented build.
FLAVOUR=""
case "$ACTION" in leaks) FLAVOUR=dbg ;; sanitize) FLAVOUR=asan ;; esac
VSUFFIX="${FLAVOUR:+-$FLAVOUR}${VORPIX_SLOT:+-$VORPIX_SLOT}"

# A debug interpreter (with gettotalrefcount) with its headers, for the leak hunt.
find_native_debug_python() {
    local py
    for py in ${PYTHON_DBG:-} python3.14d; do
        if command -v "$py" >/dev/null 2>&1 && has_headers "$py" \
            && "$py" -c 'import sys; sys.gettotalrefcount' 2>/dev/null; then
            command -v "$py"; return 0
        fi
    done
    return 1
}

if [ "$ACTION" = leaks ]; then
    if NATIVE="$(find_native_debug_python)"; then
        export VORPIX_HOME="$HERE"
        exec bash -c "$INNER" inner "$NATIVE" "$CACHE/venv-native$VSUFFIX" "$ACTION" "$@"
    fi
elif NATIVE="$(find_native_python)"; then
    export VORPIX_HOME="$HERE"
    exec bash -c "$INNER" inner "$NATIVE" "$CACHE/venv-native$VSUFFIX" "$ACTION" "$@"
fi

build_root
[ "$(id -u)" = 0 ] || die "running inside the root needs root"

# The gateway re-signs TLS with an authority that can change between boots:
# hand the host's current bundle to the root on every run.
CA_HOST=""
for f in "${PIP_CERT:-}" "${SSL_CERT_FILE:-}" /etc/ssl/certs/ca-certificates.crt; do
    if [ -n "$f" ] && [ -f "$f" ]; then CA_HOST="$f"; break; fi
done
CA_IN=/etc/vorpix-host-ca.crt
if [ -n "$CA_HOST" ]; then cp "$CA_HOST" "$ROOT$CA_IN"; fi
cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true

# Environment for the chroot: a clean base, the host's pip settings, and the
# certificate bundle copied above.
ENVV=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
      LANG=C.UTF-8 VORPIX_HOME="$HERE" TERM="${TERM:-dumb}")
while IFS='=' read -r name value; do
    case "$name" in
        PIP_CERT) ;;
        # Host paths (local wheel folders) do not exist inside the root.
        PIP_*) if [[ "$value" == /* && ! -e "$ROOT$value" ]]; then continue; fi
               ENVV+=("$name=$value") ;;
    esac
done < <(env | grep '^PIP_' || true)
for name in CI SAN_FLAGS VORPIX_SLOT VORPIX_MODULES PYTEST_ADDOPTS HYPOTHESIS_PROFILE http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY; do
    if [ -n "${!name:-}" ]; then ENVV+=("$name=${!name}"); fi
done
if [ -n "$CA_HOST" ]; then
    ENVV+=(PIP_CERT="$CA_IN" SSL_CERT_FILE="$CA_IN" REQUESTS_CA_BUNDLE="$CA_IN")
fi

# The root's interpreter for the action, and what the action adds to the root
# (headers for building Pillow from source against the debug interpreter).
ROOT_PY=/usr/bin/python3
EXTRA_PACKAGES=""
if [ "$ACTION" = leaks ]; then ROOT_PY=/usr/bin/python3.14d; EXTRA_PACKAGES="libjpeg-dev"; fi

# Mounts live in a private namespace: they end with the command, on success,
# failure, Ctrl-C or kill alike.
exec unshare --mount --propagation private -- bash -c '
set -euo pipefail
ROOT="$1"; HERE="$2"; INNER="$3"; EXTRA_PACKAGES="$4"; NENV="$5"; shift 5
ENVV=("${@:1:$NENV}"); shift "$NENV"
mkdir -p "$ROOT$HERE"
mount --bind "$HERE" "$ROOT$HERE"
mount -t proc proc "$ROOT/proc"
mount --rbind /dev "$ROOT/dev"
# Packages that only the instrumented actions need, added to the root on
# first use (the stamped package list stays as it is).
if [ -n "$EXTRA_PACKAGES" ] && ! chroot "$ROOT" dpkg -s $EXTRA_PACKAGES >/dev/null 2>&1; then
    echo "run.sh: adding $EXTRA_PACKAGES to the root" >&2
    apt_in() { chroot "$ROOT" /usr/bin/env -i "${ENVV[@]}" DEBIAN_FRONTEND=noninteractive "$@" >&2; }
    apt_in apt-get install -y -qq --no-install-recommends $EXTRA_PACKAGES \
        || { apt_in apt-get update -qq && apt_in apt-get install -y -qq --no-install-recommends $EXTRA_PACKAGES; }
fi
exec chroot "$ROOT" /usr/bin/env -i "${ENVV[@]}" /bin/bash -c "$INNER" inner "$@"
' outer "$ROOT" "$HERE" "$INNER" "$EXTRA_PACKAGES" "${#ENVV[@]}" "${ENVV[@]}" \
    "$ROOT_PY" "/opt/vorpix-venv$VSUFFIX" "$ACTION" "$@"
