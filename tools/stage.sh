# shellcheck shell=bash
# Sourced by tools/run.sh (outside and inside the root) and tools/release.sh.
#
#   stage NAME LABEL CMD...
#
# runs CMD with all its output in $VORPIX_LOGS/NAME.log and says on one line
# what ran and how long it took; on failure it shows the log's tail and path
# and exits with CMD's status.  CMD runs with errexit ignored (it is tested
# by ||), so a shell function given as CMD must check its own steps.

stage_elapsed() {
    local now="${EPOCHREALTIME/./}" start="${1/./}"
    local d=$(( now - start ))
    printf '%d.%d' $(( d / 1000000 )) $(( d / 100000 % 10 ))
}

stage() {
    local name="$1" label="$2"; shift 2
    local logf="$VORPIX_LOGS/$name.log" t0="$EPOCHREALTIME" rc=0
    mkdir -p "$VORPIX_LOGS"
    printf 'run.sh: %s ...' "$label" >&2
    "$@" >"$logf" 2>&1 </dev/null || rc=$?
    if [ "$rc" -eq 0 ]; then
        printf ' %ss\n' "$(stage_elapsed "$t0")" >&2
        return 0
    fi
    printf ' failed after %ss\n' "$(stage_elapsed "$t0")" >&2
    tail -n 40 "$logf" | sed 's/^/    /' >&2
    printf 'run.sh: the full log is %s\n' "$logf" >&2
    exit "$rc"
}

# make_venv PY DIR: a venv of PY in DIR with a current pip (an old one
# still works, so a failed upgrade is no failure); no half-made DIR is left.
make_venv() {
    "$1" -m venv "$2" || { rm -rf "$2"; return 1; }
    "$2/bin/python" -m pip install --upgrade pip || true
}

# note TEXT: a line of its own, in the same voice.
note() { printf 'run.sh: %s\n' "$*" >&2; }
