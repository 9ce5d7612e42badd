#!/bin/sh
# package_test.sh CMAKE CPACK SOURCE_DIR: builds the Debian packages quilder and libquilder-dev as
# a packager would, from a clean build of the source tree with the package preset, and checks
# them with lintian (no error, no warning); installs both with dpkg on this machine, checks the
# installed programs, manual pages, device files and completions, builds the consumer project
# against the installed development files with find_package and with pkg-config, and removes
# both packages again (also when a check fails), leaving none of their files behind.
#
# It changes the machine's installed packages, so it runs only as root, and only from scripts/test
# or .ci/run (QUILDER_REQUIRE_PEERS=1); otherwise it is skipped (77).
set -u
cmake=$1
cpack=$2
source_dir=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" != 0 ]; then
  echo "not root, and this test installs the packages with dpkg"
  exit 77
fi
if [ "${QUILDER_REQUIRE_PEERS:-}" != 1 ]; then
  echo "installs the packages with dpkg, so it runs from scripts/test only" \
    "(QUILDER_REQUIRE_PEERS=1)"
  exit 77
fi

fail() {
  echo "FAILED: $*"
  exit 1
}

packages="quilder libquilder-dev"
# Whether dpkg knows the package in any state but not-installed (installed, or removed with its
# configuration left).
is_known() {
  known_status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
  case $known_status in
  *" not-installed") return 1 ;;
  esac
  return 0
}
for package in $packages; do
  is_known "$package" && fail "a $package package is installed already; dpkg --purge $package first"
done

work=$(mktemp -d) || fail "mktemp"
installed=0
cleanup() {
  # shellcheck disable=SC2086
  [ "$installed" = 1 ] && dpkg --purge $packages >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Run a step with its output kept in the log, shown only when it fails.
step() {
  what=$1
  shift
  "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; fail "$what"; }
}

step "configuring a clean build with the package preset" \
  "$cmake" --preset package -S "$source_dir" -B "$work/build"
step "building" "$cmake" --build "$work/build"
step "cpack" "$cpack" --config "$work/build/CPackConfig.cmake" -B "$work/out"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in the build's cache"
arch=$(dpkg --print-architecture)
program_deb=$work/out/quilder_${version}_$arch.deb
dev_deb=$work/out/libquilder-dev_${version}_$arch.deb
for deb in "$program_deb" "$dev_deb"; do
  [ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$work/out")"
done

# lintian as Debian 12 runs it, failing on an error or a warning (--fail-on warning alone would
# let errors pass: it replaces the default, error, rather than adding to it).
for deb in "$program_deb" "$dev_deb"; do
  lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian on $(basename "$deb")"; }
done

[ "$(dpkg-deb -f "$program_deb" Package)" = quilder ] || fail "the program's package is not quilder"
[ "$(dpkg-deb -f "$dev_deb" Package)" = libquilder-dev ] ||
  fail "the library's package is not libquilder-dev"
dpkg-deb -f "$program_deb" Depends | grep -q libc6 ||
  fail "quilder does not depend on the C library"

# Each file in the package it belongs in, and in that one only.
has() {
  dpkg-deb -c "$1" | awk '{ print $NF }' | grep -Eqx "$2"
}
for path in '\./usr/bin/quilder' '\./usr/bin/quilder-device' \
            '\./usr/share/man/man1/quilder\.1\.gz' '\./usr/share/man/man1/quilder-device\.1\.gz' \
            '\./usr/share/quilder/demo\.device' '\./usr/share/quilder/demo-running-config\.txt' \
            '\./usr/share/doc/quilder/examples/reboot\.qs' \
            '\./usr/share/bash-completion/completions/quilder' \
            '\./usr/share/bash-completion/completions/quilder-device' \
            '\./usr/share/doc/quilder/copyright' '\./usr/share/doc/quilder/changelog\.gz'; do
  has "$program_deb" "$path" || fail "quilder holds no $path"
  has "$dev_deb" "$path" && fail "libquilder-dev holds $path too"
done
for path in '\./usr/include/quilder/sockets/buffered_socket\.h' \
            '\./usr/include/quilder/sockfuncs/primitives\.h' \
            '\./usr/lib/[^/]+/libquilder_sockets\.a' '\./usr/lib/[^/]+/libquilder_sockfuncs\.a' \
            '\./usr/lib/[^/]+/cmake/quilder/quilder-config\.cmake' \
            '\./usr/lib/[^/]+/pkgconfig/quilder\.pc' \
            '\./usr/share/doc/libquilder-dev/copyright' \
            '\./usr/share/doc/libquilder-dev/changelog\.gz'; do
  has "$dev_deb" "$path" || fail "libquilder-dev holds no $path"
  has "$program_deb" "$path" && fail "quilder holds $path too"
done

# Minimal images tell dpkg to leave manual pages and documentation out; these are wanted.
step "dpkg -i" dpkg --path-include='/usr/share/man/man1/quilder*' \
  --path-include='/usr/share/doc/quilder/*' --path-include='/usr/share/doc/libquilder-dev/*' \
  -i "$program_deb" "$dev_deb"
installed=1
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" | grep -qx 'install ok installed' ||
    fail "dpkg does not list $package as installed"
done

# One version: the packages', -V's, the manual pages', the CMake package's and quilder.pc's.
[ "$(dpkg-query -W -f='${Version}' quilder)" = "$version" ] ||
  fail "quilder's version is not $version"
[ "$(dpkg-query -W -f='${Version}' libquilder-dev)" = "$version" ] ||
  fail "libquilder-dev's version is not $version"
[ "$(quilder -V)" = "quilder $version" ] || fail "quilder -V says $(quilder -V)"
[ "$(quilder-device -V)" = "quilder-device $version" ] ||
  fail "quilder-device -V says $(quilder-device -V)"
for page in quilder quilder-device; do
  th=$(gzip -dc "/usr/share/man/man1/$page.1.gz" | head -n 1)
  case $th in
  *" \"quilder $version\" "*) ;;
  *) fail "the installed page $page.1 names another version: $th" ;;
  esac
done
[ "$(pkg-config --modversion quilder)" = "$version" ] ||
  fail "quilder.pc says version $(pkg-config --modversion quilder)"
grep -q "set(PACKAGE_VERSION \"$version\")" /usr/lib/*/cmake/quilder/quilder-config-version.cmake ||
  fail "the CMake package is not version $version"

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
man -aw quilder | grep -qx '/usr/share/man/man1/quilder\.1\.gz' ||
  fail "man -w quilder gave $(man -aw quilder), not the package's page"

[ "$(command -v quilder-device)" = /usr/bin/quilder-device ] ||
  fail "quilder-device on PATH is $(command -v quilder-device)"
quilder-device --help >"$work/help.txt" 2>&1 || fail "quilder-device --help failed"
grep -q '^usage: quilder-device ' "$work/help.txt" ||
  fail "quilder-device --help: $(cat "$work/help.txt")"
checked=$(quilder-device --check /usr/share/quilder/demo.device) ||
  fail "quilder-device --check of the installed demo device failed: $checked"
[ "$checked" = "/usr/share/quilder/demo.device: 1 login, 3 commands, pages of 20 lines" ] ||
  fail "the installed demo device is another: $checked"
man -aw quilder-device | grep -qx '/usr/share/man/man1/quilder-device\.1\.gz' ||
  fail "man -w quilder-device found no page of the package"

# The installed completions: bash-completion's loader finds each by the command's name, and each
# completes in bash.
for program in quilder quilder-device; do
  found=$(bash -c '. /usr/share/bash-completion/bash_completion && __load_completion "$1" &&
                   complete -p "$1"' bash "$program" 2>&1)
  [ "$found" = "complete -F _$(echo "$program" | tr - _) $program" ] ||
    fail "bash-completion does not load the completion of $program: $found"
  step "the installed completion of $program" \
    bash "$here/completion_test.sh" "/usr/share/bash-completion/completions/$program" \
    "/usr/bin/$program"
done

# Someone else's project against the installed development files: with CMake's find_package
# (the package must be the installed one) and with pkg-config.
step "configuring the consumer" "$cmake" -S "$here/consumer" -B "$work/consumer"
found=$(sed -n 's/^quilder_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")
case $found in
/usr/lib/*/cmake/quilder) ;;
*) fail "the consumer found the CMake package in $found, not in the package's folder" ;;
esac
step "building the consumer" "$cmake" --build "$work/consumer"
flags=$(pkg-config --cflags --libs quilder) || fail "pkg-config --cflags --libs quilder"
# shellcheck disable=SC2086
step "building the consumer with pkg-config" \
  c++ -std=c++17 "$here/consumer/consumer.cpp" -o "$work/consumer_pc" $flags
for consumer in "$work/consumer/quilder_consumer" "$work/consumer_pc"; do
  # Without its port argument the consumer ends with status 2 before it connects anywhere.
  "$consumer"
  [ $? = 2 ] || fail "$consumer does not run"
done

# Removal leaves none of the packages' files or folders.
for deb in "$program_deb" "$dev_deb"; do
  dpkg-deb -c "$deb" | awk '{ sub(/\/$/, "", $NF); print substr($NF, 2) }'
done >"$work/paths"
# shellcheck disable=SC2086
step "dpkg -r" dpkg -r $packages
while read -r path; do
  # The shared folders (/usr/bin, /usr/share/man/man1, ...) stay; everything named for quilder goes.
  case $path in
  *quilder*)
    if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is still there after dpkg -r"; fi
    ;;
  esac
done <"$work/paths"
# shellcheck disable=SC2086
step "dpkg --purge" dpkg --purge $packages
installed=0
for package in $packages; do
  is_known "$package" && fail "dpkg still knows $package after dpkg --purge"
done
echo "packages $(basename "$program_deb") and $(basename "$dev_deb"): built, lintian-clean," \
  "installed, checked and removed"
exit 0
