#!/usr/bin/env bash
# One entry point for every set-up: finds or builds a CPython 3.14 with its
# headers, installs the package and its test tools into a venv, then runs
# the demonstration, the tests, the benchmarks or any command in it.
#
#   bash tools/run.sh demo            run demo/demo.py
#   bash tools/run.sh test [ARGS]     run pytest on tests/
#   bash tools/run.sh bench [ARGS]    run bench/bench.py
#   bash tools/run.sh exec CMD...     run CMD in the environment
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
    sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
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
fi
VPY="$VENV/bin/python"
# Test tools and the stand-in for the host application module, then the
# package itself with its optional extra, through the normal build isolation.
"$VPY" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
"$VPY" -m pip install -q -r requirements-test.txt ./faultdefs
# VORPIX_SLOT gives a separate venv and build folder (parallel work);
# VORPIX_MODULES builds only the named modules.
BUILD_OPTS=()
if [ -n "${VORPIX_SLOT:-}" ]; then BUILD_OPTS+=(--config-settings=build-dir="build/slot-$VORPIX_SLOT"); fi
if [ -n "${VORPIX_MODULES:-}" ]; then BUILD_OPTS+=(--config-settings=cmake.define.VORPIX_MODULES="$VORPIX_MODULES"); fi
"$VPY" -m pip install -q "${BUILD_OPTS[@]}" ".[fast]"
case "$ACTION" in
    demo)  exec "$VPY" demo/demo.py "$@" ;;
    test)  cd tests && exec "$VPY" -m pytest -p no:cacheprovider "$@" ;;
    bench) exec "$VPY" bench/bench.py "$@" ;;
    exec)  export PATH="$VENV/bin:$PATH"; exec "$@" ;;
    *)     echo "unknown action $ACTION" >&2; exit 2 ;;
esac
'

case "$ACTION" in demo|test|bench|exec) ;; *) usage ;; esac

if NATIVE="$(find_native_python)"; then
    export VORPIX_HOME="$HERE"
    exec bash -c "$INNER" inner "$NATIVE" "$CACHE/venv-native${VORPIX_SLOT:+-$VORPIX_SLOT}" "$ACTION" "$@"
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
for name in CI VORPIX_SLOT VORPIX_MODULES PYTEST_ADDOPTS HYPOTHESIS_PROFILE http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY; do
    if [ -n "${!name:-}" ]; then ENVV+=("$name=${!name}"); fi
done
if [ -n "$CA_HOST" ]; then
    ENVV+=(PIP_CERT="$CA_IN" SSL_CERT_FILE="$CA_IN" REQUESTS_CA_BUNDLE="$CA_IN")
fi

# Mounts live in a private namespace: they end with the command, on success,
# failure, Ctrl-C or kill alike.
exec unshare --mount --propagation private -- bash -c '
set -euo pipefail
ROOT="$1"; HERE="$2"; INNER="$3"; NENV="$4"; shift 4
ENVV=("${@:1:$NENV}"); shift "$NENV"
mkdir -p "$ROOT$HERE"
mount --bind "$HERE" "$ROOT$HERE"
mount -t proc proc "$ROOT/proc"
mount --rbind /dev "$ROOT/dev"
exec chroot "$ROOT" /usr/bin/env -i "${ENVV[@]}" /bin/bash -c "$INNER" inner "$@"
' outer "$ROOT" "$HERE" "$INNER" "${#ENVV[@]}" "${ENVV[@]}" \
    /usr/bin/python3 "/opt/vorpix-venv${VORPIX_SLOT:+-$VORPIX_SLOT}" "$ACTION" "$@"
