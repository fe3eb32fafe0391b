#!/usr/bin/env bash
# One entry point for every set-up: finds or builds a CPython with its
# headers, installs the package and its test tools into a venv, then runs
# the demonstration, the tests, the benchmarks or any command in it.
set -euo pipefail

usage() {
    cat >&2 <<'EOF'
usage: bash tools/run.sh ACTION [ARGS]

  demo              run demo/demo.py
  test [ARGS]       run pytest on tests/
  bench [ARGS]      run bench/bench.py
  exec CMD...       run CMD in the environment
  leaks [ARGS]      reference/memory leak hunt (debug interpreter, 3.14)
  sanitize [ARGS]   pytest under AddressSanitizer + UBSan
  faults [ARGS]     allocation-failure sweep of every public operation
  dist              sdist and repaired manylinux wheels (cp314, cp315) in dist/
  wheeltest [ARGS]  pytest against each wheel in dist/, in a clean venv
                    without a compiler
  lint              shellcheck over the shell scripts
  fuzz [SECONDS]    every fuzz target for SECONDS (default 60) under libFuzzer

VORPIX_PY=3.15 picks the interpreter (default 3.14); VORPIX_SLOT=name gives
a separate venv and build folder; VORPIX_MODULES='pixplan;framer' builds only
those modules.  With python3.X on PATH (or PYTHON=/path/to/python3.X) that
interpreter is used directly.  Otherwise a Debian testing root is built once
with debootstrap, cached under ${XDG_CACHE_HOME:-$HOME/.cache}/vorpix, and
every command runs inside it through chroot, in a private mount namespace so
the bind mounts vanish with the command however it ends.  Each stage prints
one line; its full log goes to the cache folder's logs/.
EOF
    exit 2
}

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/vorpix"
# Packages of the root.  A list that only adds to the one the root was built
# with is installed into it; any other change rebuilds the root.
ROOT_PACKAGES="python3 python3-dev python3-venv python3.14-dbg python3.15-dev python3.15-venv g++ make cmake ninja-build ca-certificates"
SUITE=forky
# The interpreters that releases are built and tested for.
export VORPIX_RELEASE_PYS="3.14 3.15"

# shellcheck source=tools/stage.sh
. "$HERE/tools/stage.sh"
die() { echo "run.sh: $*" >&2; exit 1; }

[ $# -ge 1 ] || usage
ACTION="$1"; shift
case "$ACTION" in demo|test|bench|exec|leaks|sanitize|faults|dist|wheeltest|lint|fuzz) ;; *) usage ;; esac

PYV="${VORPIX_PY:-3.14}"
[[ "$PYV" =~ ^3\.[0-9]+$ ]] || die "VORPIX_PY=$PYV is not a version like 3.14"
if [ "$ACTION" = leaks ] && [ "$PYV" != 3.14 ]; then
    die "the leak hunt runs on 3.14 only (the root has that debug interpreter alone)"
fi
export VORPIX_PY="$PYV"

# Logs of each slot apart, so parallel runs do not write the same file.
export VORPIX_LOGS="$CACHE/logs${VORPIX_SLOT:+/$VORPIX_SLOT}"
mkdir -p "$VORPIX_LOGS"

# --- the interpreter ---------------------------------------------------------

# has_headers PY VERSION: PY is CPython VERSION with its headers.
has_headers() {
    "$1" - "$2" <<'EOF' 2>/dev/null
import os, sys, sysconfig
ok = "%d.%d" % sys.version_info[:2] == sys.argv[1] and os.path.exists(
    os.path.join(sysconfig.get_paths()["include"], "Python.h"))
sys.exit(0 if ok else 1)
EOF
}

find_native_python() {
    if [ -n "${PYTHON:-}" ]; then
        has_headers "$PYTHON" "$PYV" || die "PYTHON=$PYTHON is not CPython $PYV with its headers"
        command -v "$PYTHON"
        return 0
    fi
    if command -v "python$PYV" >/dev/null 2>&1 && has_headers "python$PYV" "$PYV"; then
        command -v "python$PYV"
        return 0
    fi
    return 1
}

# A debug interpreter (with gettotalrefcount) with its headers, for the leak hunt.
find_native_debug_python() {
    local py
    for py in ${PYTHON_DBG:-} python3.14d; do
        if command -v "$py" >/dev/null 2>&1 && has_headers "$py" 3.14 \
            && "$py" -c 'import sys; sys.gettotalrefcount' 2>/dev/null; then
            command -v "$py"; return 0
        fi
    done
    return 1
}

# The release actions need every released interpreter on PATH.
find_native_release_pythons() {
    local v
    for v in $VORPIX_RELEASE_PYS; do
        command -v "python$v" >/dev/null 2>&1 && has_headers "python$v" "$v" || return 1
    done
    command -v python3.14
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
STAMP_HEAD="$SUITE|"
STAMP_TAIL="|$(uname -m)"
STAMP_WANT="$STAMP_HEAD$ROOT_PACKAGES$STAMP_TAIL"

install_debootstrap() {
    apt-get update -qq || return 1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
}

debootstrap_root() {
    local mirror="$1" script=/usr/share/debootstrap/scripts/sid
    [ -f "$script" ] || { echo "debootstrap has no sid script"; return 1; }
    rm -rf "$ROOT" "$ROOT.tmp"
    if ! debootstrap --variant=minbase --include="$(echo "$ROOT_PACKAGES" | tr ' ' ,)" \
        "$SUITE" "$ROOT.tmp" "$mirror" "$script"; then
        rm -rf "$ROOT.tmp"
        return 1
    fi
    echo "$STAMP_WANT" > "$ROOT.tmp/.vorpix-stamp" && mv "$ROOT.tmp" "$ROOT"
}

# Packages the stamped root lacks, when the wanted list only adds to its
# list ("" when the stamp matches; "-" when the root must be rebuilt).
ADD_PACKAGES=""
root_state() {
    local have pkgs p missing=""
    [ -f "$ROOT/.vorpix-stamp" ] || { echo -; return; }
    have="$(cat "$ROOT/.vorpix-stamp")"
    [ "$have" = "$STAMP_WANT" ] && return
    case "$have" in "$STAMP_HEAD"*"$STAMP_TAIL") ;; *) echo -; return ;; esac
    pkgs="${have#"$STAMP_HEAD"}"; pkgs="${pkgs%"$STAMP_TAIL"}"
    for p in $pkgs; do
        [[ " $ROOT_PACKAGES " == *" $p "* ]] || { echo -; return; }
    done
    for p in $ROOT_PACKAGES; do
        [[ " $pkgs " == *" $p "* ]] || missing+="${missing:+ }$p"
    done
    echo "$missing"
}

build_root() {
    local state
    state="$(root_state)"
    if [ "$state" != - ]; then ADD_PACKAGES="$state"; return 0; fi
    [ "$(id -u)" = 0 ] || die "building the Debian root needs root (or put python$PYV on PATH)"
    mkdir -p "$CACHE"
    if ! command -v debootstrap >/dev/null 2>&1; then
        stage host-debootstrap "installing debootstrap" install_debootstrap
    fi
    stage root "building the $SUITE root in $ROOT (once)" debootstrap_root "$(debian_mirror)"
}

# --- what runs inside the environment ----------------------------------------

# What runs inside the environment is tools/inner.sh, the same script for
# the native and the chroot path.

# Flags of the sanitizer build (frame pointers and debug lines for readable
# reports; float-cast-overflow is not part of -fsanitize=undefined in GCC).
SAN_FLAGS="${SAN_FLAGS:--fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=all -g -O1}"
export SAN_FLAGS

# Each action's venv: the leak hunt has one of the debug interpreter, the
# sanitizer run one with the instrumented build, the release actions one
# with the packaging tools; each interpreter other than 3.14 has its own.
FLAVOUR=""
case "$ACTION" in leaks) FLAVOUR=dbg ;; sanitize) FLAVOUR=asan ;; dist|wheeltest) FLAVOUR=release ;; esac
export VORPIX_FLAVOUR="$FLAVOUR"
PYSUFFIX=""
case "$ACTION" in dist|wheeltest) ;; *) [ "$PYV" = 3.14 ] || PYSUFFIX="-py$PYV" ;; esac
VSUFFIX="$PYSUFFIX${FLAVOUR:+-$FLAVOUR}${VORPIX_SLOT:+-$VORPIX_SLOT}"

NATIVE=""
case "$ACTION" in
    leaks) NATIVE="$(find_native_debug_python)" || NATIVE="" ;;
    dist|wheeltest) NATIVE="$(find_native_release_pythons)" || NATIVE="" ;;
    *) NATIVE="$(find_native_python)" || NATIVE="" ;;
esac
export VORPIX_HOME="$HERE" VORPIX_ACTION="$ACTION"
if [ -n "$NATIVE" ]; then
    export VORPIX_PYTHON="$NATIVE" VORPIX_VENV="$CACHE/venv-native$VSUFFIX"
    exec bash "$HERE/tools/inner.sh" "$@"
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

# What the root's environment takes from this one, by name (tools/chroot.sh
# starts it from a clean base): the host's pip settings, and the certificate
# bundle copied above in place of the host's own.
PASS=(VORPIX_HOME VORPIX_PYTHON VORPIX_VENV VORPIX_ACTION)
while IFS='=' read -r name value; do
    case "$name" in
        PIP_CERT) ;;
        # Host paths (local wheel folders) do not exist inside the root.
        PIP_*) if [[ "$value" == /* && ! -e "$ROOT$value" ]]; then continue; fi
               PASS+=("$name") ;;
    esac
done < <(env | grep '^PIP_' || true)
for name in CI SAN_FLAGS VORPIX_SLOT VORPIX_MODULES VORPIX_PY VORPIX_FLAVOUR VORPIX_LOGS VORPIX_RELEASE_PYS PYTEST_ADDOPTS HYPOTHESIS_PROFILE http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY; do
    if [ -n "${!name:-}" ]; then PASS+=("$name"); fi
done

# The root's interpreter for the action, and what the action adds to the root
# (headers for building Pillow from source against the debug interpreter,
# the linter, the fuzzers' compiler and runtime).
VORPIX_PYTHON="/usr/bin/python$PYV"
EXTRA_PACKAGES=""
case "$ACTION" in
    leaks) VORPIX_PYTHON=/usr/bin/python3.14d; EXTRA_PACKAGES="libjpeg-dev" ;;
    lint) EXTRA_PACKAGES="shellcheck" ;;
    fuzz) EXTRA_PACKAGES="clang libclang-rt-dev" ;;
    dist|wheeltest) VORPIX_PYTHON=/usr/bin/python3.14 ;;
esac

export VORPIX_PYTHON VORPIX_VENV="/opt/vorpix-venv$VSUFFIX" VORPIX_ROOT="$ROOT" VORPIX_PASS="${PASS[*]}" \
    VORPIX_CA_IN="${CA_HOST:+$CA_IN}" VORPIX_ADD_PACKAGES="$ADD_PACKAGES" VORPIX_EXTRA_PACKAGES="$EXTRA_PACKAGES" \
    VORPIX_STAMP="$STAMP_WANT"
# Mounts live in a private namespace: they end with the command, on success,
# failure, Ctrl-C or kill alike.
exec unshare --mount --propagation private -- bash "$HERE/tools/chroot.sh" "$@"
