#!/usr/bin/env bash
# tools/run.sh's way into the Debian root, run in a private mount namespace
# (unshare) so that the bind mounts end with the command.  It reads:
#
#   VORPIX_ROOT            the root
#   VORPIX_HOME            the checkout, mounted at the same path inside
#   VORPIX_LOGS            the stage logs, mounted likewise
#   VORPIX_PASS            names of the variables the root's environment takes
#                          from this one (it starts from a clean base)
#   VORPIX_CA_IN           the certificate bundle copied into the root, or ""
#   VORPIX_ADD_PACKAGES    packages added to the root's list since it was built
#   VORPIX_EXTRA_PACKAGES  packages only this action needs
#   VORPIX_STAMP           the root's stamp once the added packages are in
#
# and runs tools/inner.sh inside the root with its arguments.
set -euo pipefail
: "${VORPIX_ROOT:?}" "${VORPIX_HOME:?}" "${VORPIX_LOGS:?}" "${VORPIX_PASS:?}" "${VORPIX_STAMP:?}"
ROOT="$VORPIX_ROOT"
HERE="$VORPIX_HOME"
# shellcheck source=tools/stage.sh
. "$HERE/tools/stage.sh"

ENVV=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
      LANG=C.UTF-8 TERM="${TERM:-dumb}")
for name in $VORPIX_PASS; do ENVV+=("$name=${!name}"); done
if [ -n "${VORPIX_CA_IN:-}" ]; then
    ENVV+=(PIP_CERT="$VORPIX_CA_IN" SSL_CERT_FILE="$VORPIX_CA_IN" REQUESTS_CA_BUNDLE="$VORPIX_CA_IN")
fi

mkdir -p "$ROOT$HERE" "$ROOT$VORPIX_LOGS"
mount --bind "$HERE" "$ROOT$HERE"
mount --bind "$VORPIX_LOGS" "$ROOT$VORPIX_LOGS"
mount -t proc proc "$ROOT/proc"
mount --rbind /dev "$ROOT/dev"

apt_in() { chroot "$ROOT" /usr/bin/env -i "${ENVV[@]}" DEBIAN_FRONTEND=noninteractive "$@"; }
add_packages() {
    apt_in apt-get install -y --no-install-recommends "$@" \
        || { apt_in apt-get update && apt_in apt-get install -y --no-install-recommends "$@"; }
}
# Packages added to the root package list since the root was built, and those
# that only some actions need (added on first use; the stamped package list
# stays as it is).
read -ra ADD <<< "${VORPIX_ADD_PACKAGES:-}"
read -ra EXTRA <<< "${VORPIX_EXTRA_PACKAGES:-}"
if [ "${#ADD[@]}" -gt 0 ]; then
    stage root-add "adding ${ADD[*]} to the root" add_packages "${ADD[@]}"
    echo "$VORPIX_STAMP" > "$ROOT/.vorpix-stamp"
fi
if [ "${#EXTRA[@]}" -gt 0 ] && ! chroot "$ROOT" dpkg -s "${EXTRA[@]}" >/dev/null 2>&1; then
    stage root-extra "adding ${EXTRA[*]} to the root" add_packages "${EXTRA[@]}"
fi
exec chroot "$ROOT" /usr/bin/env -i "${ENVV[@]}" /bin/bash "$HERE/tools/inner.sh" "$@"
