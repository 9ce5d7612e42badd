#!/bin/sh
# package_test.sh CPACK BUILD_DIR: builds the Debian package of the build tree with CPack, installs
# it with dpkg on this machine, checks the installed program and manual page, and removes the
# package again (also when a check fails), and quilder-device with its page and device files.
#
# It changes the machine's installed packages, so it runs only as root, and only from scripts/test
# or .ci/run (QUILDER_REQUIRE_PEERS=1); otherwise it is skipped (77).
set -u
cpack=$1
build_dir=$2

if [ "$(id -u)" != 0 ]; then
  echo "not root, and this test installs the package with dpkg"
  exit 77
fi
if [ "${QUILDER_REQUIRE_PEERS:-}" != 1 ]; then
  echo "installs the package with dpkg, so it runs from scripts/test only (QUILDER_REQUIRE_PEERS=1)"
  exit 77
fi

fail() {
  echo "FAILED: $*"
  exit 1
}

is_installed() {
  dpkg-query -W -f='${Status}' quilder 2>/dev/null | grep -q 'install ok installed'
}

is_installed && fail "a quilder package is installed already; dpkg --purge quilder first"

work=$(mktemp -d) || fail "mktemp"
installed=0
cleanup() {
  [ "$installed" = 1 ] && dpkg --purge quilder >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
set -- "$work"/quilder_*.deb
[ $# = 1 ] && [ -f "$1" ] || fail "cpack made no single quilder_*.deb: $*"
deb=$1

[ "$(dpkg-deb -f "$deb" Package)" = quilder ] || fail "the package is not named quilder"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the package does not depend on the C library"
contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for path in ./usr/bin/quilder ./usr/share/man/man1/quilder.1 \
            ./usr/bin/quilder-device ./usr/share/man/man1/quilder-device.1 \
            ./usr/share/quilder/demo.device ./usr/share/quilder/demo-running-config.txt \
            ./usr/include/quilder/sockets/buffered_socket.h \
            ./usr/include/quilder/sockfuncs/primitives.h \
            ./usr/share/doc/quilder/examples/reboot.qs; do
  echo "$contents" | grep -qx "$path" || fail "the package holds no $path"
done
echo "$contents" | grep -q '^\./usr/lib/.*cmake/quilder/quilder-config\.cmake$' ||
  fail "the package holds no CMake package file"
echo "$contents" | grep -q '^\./usr/lib/.*pkgconfig/quilder\.pc$' ||
  fail "the package holds no pkg-config file"

# Minimal images tell dpkg to leave manual pages out; this one is wanted.
dpkg --path-include='/usr/share/man/man1/quilder*.1*' -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg -i"; }
installed=1
is_installed || fail "dpkg does not list quilder as installed"

usage=$(quilder)
status=$?
expected='Quilder
usage       : quilder hostname file
file format : ( first and last " removed )
# comment to eol
<"pattern"
>"command"'
[ "$status" = 0 ] || fail "quilder without arguments gave status $status"
[ "$usage" = "$expected" ] || fail "quilder printed another usage text: $usage"
[ "$(command -v quilder)" = /usr/bin/quilder ] || fail "quilder on PATH is $(command -v quilder)"

page=$(man -w quilder) || fail "man -w quilder found no page"
man -aw quilder | grep -Eqx '/usr/share/man/man1/quilder\.1(\.gz)?' ||
  fail "man -w quilder gave $page, not the package's page"

[ "$(command -v quilder-device)" = /usr/bin/quilder-device ] ||
  fail "quilder-device on PATH is $(command -v quilder-device)"
checked=$(quilder-device --check /usr/share/quilder/demo.device) ||
  fail "quilder-device --check of the installed demo device failed: $checked"
[ "$checked" = "/usr/share/quilder/demo.device: 1 login, 3 commands, pages of 20 lines" ] ||
  fail "the installed demo device is another: $checked"
man -aw quilder-device | grep -Eqx '/usr/share/man/man1/quilder-device\.1(\.gz)?' ||
  fail "man -w quilder-device found no page of the package"

# The installed completion, where bash-completion finds it, completes in bash.
bash "$(dirname "$0")/completion_test.sh" /usr/share/bash-completion/completions/quilder \
  /usr/bin/quilder >"$work/completion.log" 2>&1 ||
  { cat "$work/completion.log"; fail "the installed completion"; }

dpkg --purge quilder >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
installed=0
is_installed && fail "quilder is still installed after dpkg --purge"
[ -e /usr/bin/quilder ] && fail "/usr/bin/quilder is still there after dpkg --purge"
[ -e /usr/share/quilder/demo.device ] && fail "the device files are still there after dpkg --purge"
echo "package $(basename "$deb"): built, installed, checked and removed"
exit 0
