#!/usr/bin/env bash
# Builds the Debian packages with CPack, checks what each one holds, and runs
# lintian on them: any error or warning fails.
# Usage: packages_test.sh BUILD_DIR [PROGRAM...]   (shell-server-sway has a package of its own)
set -euo pipefail
build=$1
shift
programs=("$@")

work=$(mktemp -d -t packages-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
shopt -s nullglob
runtime=("$work"/kiv-shell-clients_*.deb)
dev=("$work"/libshellclient-dev_*.deb)
dbgsym=("$work"/kiv-shell-clients-dbgsym_*.ddeb)
sway=("$work"/kiv-shell-server-sway_*.deb)
sway_dbgsym=("$work"/kiv-shell-server-sway-dbgsym_*.ddeb)
kwin=("$work"/kiv-shell-server-kwin_*.deb)
kwin_dbgsym=("$work"/kiv-shell-server-kwin-dbgsym_*.ddeb)
all=("$work"/*.deb "$work"/*.ddeb)
[ ${#runtime[@]} -eq 1 ] && [ ${#dev[@]} -eq 1 ] && [ ${#dbgsym[@]} -eq 1 ] && [ ${#sway[@]} -eq 1 ] &&
  [ ${#sway_dbgsym[@]} -eq 1 ] && [ ${#kwin[@]} -eq 1 ] && [ ${#kwin_dbgsym[@]} -eq 1 ] && [ ${#all[@]} -eq 7 ] ||
  fail "expected four packages and the -dbgsym of the three with programs, got: ${all[*]##*/}"

contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
contents "${runtime[0]}" >"$work/runtime.txt"
contents "${dev[0]}" >"$work/dev.txt"
contents "${dbgsym[0]}" >"$work/dbgsym.txt"
contents "${sway[0]}" >"$work/sway.txt"
contents "${sway_dbgsym[0]}" >"$work/sway_dbgsym.txt"
contents "${kwin[0]}" >"$work/kwin.txt"
contents "${kwin_dbgsym[0]}" >"$work/kwin_dbgsym.txt"
has() { grep -qx "$2" "$work/$1.txt" || fail "$1 package lacks $2"; }
lacks() { if grep -q "$2" "$work/$1.txt"; then fail "$1 package holds $2"; fi; }
# The package that holds a program; a sway desktop needs its server, and nobody else does.
package_of() { case $1 in shell-server-sway) echo sway ;; shell-server-kwin) echo kwin ;; *) echo runtime ;; esac; }
other_than() { if [ "$1" = runtime ]; then echo sway; else echo runtime; fi; }

for p in "${programs[@]}"; do
  pkg=$(package_of "$p")
  has "$pkg" "/usr/bin/$p"
  has "$pkg" "/usr/share/man/man1/$p.1.gz"
  lacks "$(other_than "$pkg")" "/$p\(\.1\.gz\)*\$"
done
has runtime /usr/share/bash-completion/completions/shellctl
dpkg-deb -f "${runtime[0]}" Recommends | grep -qw bash-completion || fail "kiv-shell-clients ships a bash completion but does not recommend bash-completion"
has sway /usr/share/bash-completion/completions/shell-server-sway
dpkg-deb -f "${sway[0]}" Recommends | grep -qw bash-completion || fail "kiv-shell-server-sway ships a bash completion but does not recommend bash-completion"
has sway /usr/lib/systemd/user/shell-server-sway.service
has kwin /usr/share/bash-completion/completions/shell-server-kwin
has kwin /usr/lib/systemd/user/shell-server-kwin.service
for pkg in runtime:kiv-shell-clients dev:libshellclient-dev sway:kiv-shell-server-sway kwin:kiv-shell-server-kwin; do
  has "${pkg%%:*}" "/usr/share/doc/${pkg#*:}/copyright"
  has "${pkg%%:*}" "/usr/share/doc/${pkg#*:}/changelog.gz"
done
[ -z "${STILL_IMAGE:-}" ] || has runtime "$STILL_IMAGE"
has runtime /usr/share/applications/lensframe.desktop
has runtime /usr/share/applications/tilewright-client.desktop
has runtime /usr/lib/systemd/user/lensframe.service
has runtime /usr/lib/systemd/user/tilewright.service
lacks runtime '\.a$'
lacks runtime '/include/'

for f in shell_client.h reader.h kiv_shell.pb.h kiv_shell.grpc.pb.h; do has dev "/usr/include/shellclient/$f"; done
has dev /usr/lib/libshellclient.a
has dev /usr/lib/libkiv_shell_proto.a
has dev /usr/share/shellclient/kiv_shell.proto
has dev /usr/lib/cmake/shellclient/shellclientConfig.cmake
lacks dev '/usr/bin/'

dpkg-deb -f "${dev[0]}" Depends | grep -q 'libgrpc++-dev' || fail "the dev package does not depend on libgrpc++-dev"
dpkg-deb -f "${runtime[0]}" Depends | grep -q 'gstreamer1.0-plugins-bad' || fail "runtime Depends lacks waylandsink's plugins"
# The programs are stripped, and the -dbgsym package of each holds their
# debug information, under its build id.
mkdir "$work/runtime" "$work/sway" "$work/kwin"
dpkg-deb -x "${runtime[0]}" "$work/runtime"
dpkg-deb -x "${sway[0]}" "$work/sway"
dpkg-deb -x "${kwin[0]}" "$work/kwin"
for p in "${programs[@]}"; do
  pkg=$(package_of "$p")
  file "$work/$pkg/usr/bin/$p" | grep -q ', stripped' || fail "/usr/bin/$p is not stripped"
  id=$(readelf -n "$work/$pkg/usr/bin/$p" | sed -n 's/^ *Build ID: //p')
  [ -n "$id" ] || fail "/usr/bin/$p has no build id"
  debug=dbgsym
  [ "$pkg" = runtime ] || debug=${pkg}_dbgsym
  has "$debug" "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
done
dpkg-deb -f "${dbgsym[0]}" Depends | grep -qx "kiv-shell-clients (= $(dpkg-deb -f "${runtime[0]}" Version))" ||
  fail "the -dbgsym package does not depend on its programs' version"
dpkg-deb -f "${sway_dbgsym[0]}" Depends | grep -qx "kiv-shell-server-sway (= $(dpkg-deb -f "${sway[0]}" Version))" ||
  fail "kiv-shell-server-sway-dbgsym does not depend on its program's version"

# A user installs the programs alone, without the build tools; the sway
# server needs neither Qt nor GStreamer either.
depends() { dpkg-deb -f "$1" Depends | tr ',|' '\n\n' | awk '{print $1}'; }
if depends "${runtime[0]}" | grep -Eqx 'libshellclient-dev|.*-dev|gcc(-[0-9]+)?|g\+\+(-[0-9]+)?|build-essential'; then
  fail "kiv-shell-clients pulls in the development package or a compiler"
fi
unwanted=$(depends "${sway[0]}" | grep -Ex '.*-dev|gcc(-[0-9]+)?|g\+\+(-[0-9]+)?|build-essential|libqt.*|qml-.*|qt.*|libgst.*|gstreamer.*|kiv-shell-clients' || true)
[ -z "$unwanted" ] || fail "kiv-shell-server-sway depends on $(echo $unwanted)"
unwanted=$(depends "${kwin[0]}" | grep -Ex '.*-dev|gcc(-[0-9]+)?|g\+\+(-[0-9]+)?|build-essential|libqt.*|qml-.*|qt.*|libgst.*|gstreamer.*|kiv-shell-clients' || true)
[ -z "$unwanted" ] || fail "kiv-shell-server-kwin depends on $(echo $unwanted)"

command -v lintian >/dev/null || fail "lintian is missing (scripts/install-deps installs it)"
status=0
# lintian leaves its caches (mldbm-elf-*) in TMPDIR: in this test's own, removed at the end.
TMPDIR=$work lintian --tag-display-limit 0 "${all[@]}" >"$work/lintian.txt" 2>&1 || status=$?
if [ $status -ne 0 ] || grep -q '^[EW]: ' "$work/lintian.txt"; then
  cat "$work/lintian.txt"
  fail "lintian (status $status)"
fi
grep -q "lintian: no errors or warnings" "$work/cpack.log" || fail "cpack did not check the packages with lintian"
echo "packages: ${all[*]##*/}: OK"
