#!/bin/sh
# Installs what building and testing QLX needs on Debian 12. Safe to run again: the package
# index is refreshed and apt-get called only when a package is missing. Needs root (or sudo).
set -eu

packages="
build-essential
cmake
pkg-config
googletest
libgtest-dev
libgmock-dev
libbenchmark-dev
libssl-dev
clang
libclang-rt-14-dev
libsnmp-dev
snmpd
snmp
util-linux
mount
bsdutils
procps
iproute2
python3
ccache
rsyslog
logrotate
clang-format
clang-tidy
"

missing=""
for p in $packages; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = "installed" ] || missing="$missing $p"
done

if [ -z "$missing" ]; then
    echo "install-deps: all packages present"
    exit 0
fi

echo "install-deps: installing:$missing"
if [ "$(id -u)" -eq 0 ]; then
    sudo=""
elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
else
    echo "install-deps: need root to install:$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
# shellcheck disable=SC2086
$sudo apt-get install -y --no-install-recommends $missing

echo "install-deps: done"
