#!/usr/bin/env bash
# Installs the build into a DESTDIR, checks the layout, then builds and runs a
# separate CMake project against the installed shell client library.
# Usage: install_tree_test.sh BUILD_DIR OUTSIDE_PROJECT_DIR [PROGRAM...]
set -euo pipefail
build=$1 project=$2
shift 2
programs=("$@")

work=$(mktemp -d -t install-tree-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
test_compositor=${TEST_COMPOSITOR:?the test compositor program} in_netns=${IN_NETNS:?the in-netns program}
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

expected=(
  usr/include/shellclient/shell_client.h usr/include/shellclient/reader.h
  usr/include/shellclient/kiv_shell.pb.h usr/include/shellclient/kiv_shell.grpc.pb.h
  usr/lib/libshellclient.a usr/lib/libkiv_shell_proto.a
  usr/lib/cmake/shellclient/shellclientConfig.cmake usr/lib/cmake/shellclient/shellclientConfigVersion.cmake
  usr/lib/cmake/shellclient/shellclientTargets.cmake
  usr/share/shellclient/kiv_shell.proto
  usr/share/applications/lensframe.desktop usr/share/applications/tilewright-client.desktop
  usr/lib/systemd/user/lensframe.service usr/lib/systemd/user/tilewright.service
  usr/lib/systemd/user/shell-server-sway.service usr/lib/systemd/user/shell-server-kwin.service
  usr/share/bash-completion/completions/shell-server-kwin
  usr/share/bash-completion/completions/shellctl usr/share/bash-completion/completions/shell-server-sway
)
for p in "${programs[@]}"; do expected+=("usr/bin/$p" "usr/share/man/man1/$p.1.gz"); done
[ -z "${STILL_IMAGE:-}" ] || expected+=("${STILL_IMAGE#/}")
for f in "${expected[@]}"; do [ -f "$root/$f" ] || fail "missing /$f"; done
for p in "${programs[@]}"; do [ -x "$root/usr/bin/$p" ] || fail "/usr/bin/$p is not executable"; done

# Desktop entries are named after the app ids and start the programs by name.
grep -qx 'Exec=lensframe float' "$root/usr/share/applications/lensframe.desktop" || fail "lensframe.desktop Exec"
grep -qx 'Exec=tilewright -platform wayland float' "$root/usr/share/applications/tilewright-client.desktop" ||
  fail "tilewright-client.desktop Exec"
desktop-file-validate "$root"/usr/share/applications/*.desktop || fail "desktop-file-validate"
grep -qx 'ExecStart=lensframe float' "$root/usr/lib/systemd/user/lensframe.service" || fail "lensframe.service"
grep -qx 'ExecStart=tilewright float' "$root/usr/lib/systemd/user/tilewright.service" || fail "tilewright.service"
grep -qx 'ExecStart=shell-server-sway' "$root/usr/lib/systemd/user/shell-server-sway.service" || fail "shell-server-sway.service"

run=$work/run
mkdir -m 700 "$run"
# Each entry starts a Wayland client named after the entry, also in a session
# that is not a Wayland one (a compositor started from a console), where Qt
# would otherwise choose X11. Its float request goes nowhere: private network.
for entry in "$root"/usr/share/applications/*.desktop; do
  app_id=$(basename "$entry" .desktop)
  read -ra command <<<"$(sed -n 's/^Exec=//p' "$entry")"
  record=$work/$app_id.record
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_SESSION_TYPE=tty XDG_RUNTIME_DIR="$run" QT_QUICK_BACKEND=software \
    PATH="$root/usr/bin:$PATH" "$in_netns" "$test_compositor" -- "${command[@]}" >"$record" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    grep -q "set_app_id [0-9]* \"$app_id\"" "$record" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  kill $pid 2>/dev/null || true
  wait $pid || true
  grep -q "set_app_id [0-9]* \"$app_id\"" "$record" || { tail -n 20 "$record"; fail "$app_id.desktop: no toplevel \"$app_id\""; }
done

# The user units load cleanly. systemd-analyze also checks the command and
# the manual page, so those are pointed into the tree.
mkdir "$work/units"
for unit in lensframe tilewright shell-server-sway shell-server-kwin; do
  sed -E "s#^ExecStart=$unit( |\$)#ExecStart=$root/usr/bin/$unit\1#" "$root/usr/lib/systemd/user/$unit.service" \
    >"$work/units/$unit.service"
done
if verify=$(XDG_RUNTIME_DIR=$run MANPATH=$root/usr/share/man systemd-analyze --user verify "$work"/units/*.service 2>&1); then
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
elif grep -q "Failed to initialize manager" <<<"$verify"; then
  echo "systemd-analyze cannot run here, units not verified: $verify"
else
  fail "systemd-analyze verify: $verify"
fi
# A unit started again after its compositor has gone must not be restarted:
# the program's status with no compositor is one the unit does not restart on.
for unit in lensframe tilewright; do
  file=$root/usr/lib/systemd/user/$unit.service
  read -ra command <<<"$(sed -n 's/^ExecStart=//p' "$file")"
  read -ra environment <<<"$(sed -n 's/^Environment=//p' "$file")"
  prevent=" $(sed -n 's/^RestartPreventExitStatus=//p' "$file") "
  status=0
  (ulimit -c 0; exec env "${environment[@]}" XDG_RUNTIME_DIR="$run" WAYLAND_DISPLAY=no-compositor \
    "$in_netns" "$root/usr/bin/${command[0]}" "${command[@]:1}") >"$work/$unit.log" 2>&1 || status=$?
  name=$status
  # The shell reports a death by signal N as 128 + N.
  [ $status -le 128 ] || [ $status -gt 192 ] || name=SIG$(kill -l $((status - 128)))
  [[ $prevent == *" $name "* ]] || { cat "$work/$unit.log"; fail "$unit.service restarts on status $name"; }
done

# The server runs until stopped; its unit gives up only on a bad command line.
status=0
"$root/usr/bin/shell-server-sway" --no-such-option >"$work/server.log" 2>&1 || status=$?
prevent=" $(sed -n 's/^RestartPreventExitStatus=//p' "$root/usr/lib/systemd/user/shell-server-sway.service") "
[[ $status -ne 0 && $prevent == *" $status "* ]] ||
  { cat "$work/server.log"; fail "shell-server-sway.service restarts on a bad command line (status $status)"; }

# The installed tools run from the tree.
"$root/usr/bin/shellctl" --help >/dev/null || fail "installed shellctl --help"
for tool in shell-server-stub shell-server-sway shell-server-kwin; do
  if [ -x "$root/usr/bin/$tool" ]; then
    "$root/usr/bin/$tool" --help >/dev/null || fail "installed $tool --help"
  fi
done

# Nothing from the build or source tree may leak into the package config.
if grep -rn -e "$(cd "$build" && pwd)" "$root/usr/lib/cmake/shellclient"; then fail "build paths in the package config"; fi

# A project of its own finds the library in the DESTDIR only.
cmake -S "$project" -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="${CONSUMER_FLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${CONSUMER_FLAGS:-}" \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configuring the outside project"; }
grep -q "shellclient_DIR:PATH=$root/usr/lib/cmake/shellclient" "$work/consumer/CMakeCache.txt" ||
  fail "shellclient was not found in the DESTDIR: $(grep shellclient_DIR "$work/consumer/CMakeCache.txt")"
cmake --build "$work/consumer" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building the outside project"; }
out=$("$work/consumer/consumer" "unix:$work/nobody-listens")
[ "$out" = "default target 127.0.0.1:14005, float failed (UNAVAILABLE), 0 outputs" ] || fail "consumer printed: $out"
echo "install tree and outside project: OK"
