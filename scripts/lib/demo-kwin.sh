# The demo's headless KWin (scripts/demo --kwin), sourced by its second stage:
# a session bus of its own, KWin as an identity no account has (as root) and
# shell-server-kwin. Needs start, wait_until, fail, say, $runtime, $logs, $build.

# KWin carries a file capability that a sandbox refuses: a plain copy runs,
# named kwin_wayland still, or it finds no Qt platform plugin.
kwin_start() {
  [ -z "${KIV_TEST_EMULATED:-}" ] || fail "KWin does not run under emulation (qemu-user)"
  [ -x /usr/bin/kwin_wayland ] || fail "kwin_wayland is missing (scripts/install-deps installs kwin-wayland)"
  say "Starting a session bus and headless KWin in $runtime"
  # dbus-daemon wants an account for its uid, so the bus runs as the demo's
  # user and lets KWin in anonymously (in its user namespace KWin's uid is not
  # the one it claims). The bus is this demo's alone.
  cat >"$runtime/bus.conf" <<CONFIG
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$runtime/bus</listen>
  <auth>EXTERNAL</auth>
  <auth>ANONYMOUS</auth>
  <allow_anonymous/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
CONFIG
  start dbus-daemon "$logs/dbus-daemon.log" dbus-daemon --nofork --config-file="$runtime/bus.conf"
  wait_until 10 "session bus" test -S "$runtime/bus"
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus
  mkdir -p "$runtime/kwin"
  cp /usr/bin/kwin_wayland "$runtime/kwin/kwin_wayland"
  local kwin_command=("$runtime/kwin/kwin_wayland" --virtual --width 1280 --height 1200 --output-count 2
    --socket wayland-kwin --no-lockscreen --no-global-shortcuts --no-kactivities)
  # KWin refuses root: as root it runs as a uid and gid that no account or
  # group has, mapped to root outside, so whatever it makes stays root's.
  # Only in a user namespace: run as that uid through setpriv, KWin would be
  # refused by the bus, which drops a uid whose account it cannot look up.
  if [ "$(id -u)" -eq 0 ]; then
    source "$source_dir/scripts/lib/identity.sh"
    local id
    id=$(spare_id)
    kwin_command=(unshare --user --map-user="$id" --map-group="$id" -- "${kwin_command[@]}")
  fi
  # Its screenshot interface answers only programs it lists as allowed; the
  # demo's KWin, which nothing else talks to, answers the demo's screenshot.
  start kwin "$logs/kwin.log" env KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 HOME="$runtime" XDG_DATA_HOME="$runtime/data" XDG_CACHE_HOME="$runtime/cache" \
    "${kwin_command[@]}"
  kwin_ready() {
    [ -S "$runtime/wayland-kwin" ] && busctl --address="$DBUS_SESSION_BUS_ADDRESS" call org.kde.KWin /Scripting \
      org.kde.kwin.Scripting isScriptLoaded s none >/dev/null 2>&1
  }
  wait_until 30 "KWin on the session bus" kwin_ready
  display=wayland-kwin

  say "Starting shell-server-kwin on 127.0.0.1:14005"
  start shell-server-kwin "$logs/shell-server-kwin.log" "$build/tools/shell-server-kwin/shell-server-kwin"
  wait_until 10 "listening shell-server-kwin" grep -qs '^listening on' "$logs/shell-server-kwin.log"
}

# kwin_windows: "APP_ID X,Y WIDTHxHEIGHT STATE" for each window, read from
# KWin itself by a script that prints them into KWin's log.
kwin_windows() {
  # Often run in a pipeline's subshell: a counter would not count there.
  local tag=demo-probe-$(date +%s%N) bus=(busctl --address="$DBUS_SESSION_BUS_ADDRESS")
  cat >"$runtime/$tag.js" <<SCRIPT
workspace.clientList().forEach(function (c) {
  if (!c.normalWindow) return;
  var g = c.frameGeometry;
  print("$tag " + c.resourceClass + " " + g.x + "," + g.y + " " + g.width + "x" + g.height + " " +
        (c.fullScreen ? "fullscreen" : c.minimized ? "minimised" : "normal") + " screen " + c.screen);
});
print("$tag end");
SCRIPT
  "${bus[@]}" call org.kde.KWin /Scripting org.kde.kwin.Scripting loadScript ss "$runtime/$tag.js" "$tag" >/dev/null
  "${bus[@]}" call org.kde.KWin /Scripting org.kde.kwin.Scripting start >/dev/null
  local i
  for i in $(seq 100); do grep -q "^js: $tag end" "$logs/kwin.log" && break; sleep 0.02; done
  "${bus[@]}" call org.kde.KWin /Scripting org.kde.kwin.Scripting unloadScript s "$tag" >/dev/null
  rm -f "$runtime/$tag.js"
  sed -n "s/^js: $tag \(.* .*\)$/\1/p" "$logs/kwin.log" | grep -v '^end$' || true
}
# kwin_placed_at APP_ID X Y: KWin has the window of APP_ID at X, Y.
kwin_placed_at() { kwin_windows | grep -q "^$1 $2,$3 [0-9]*x[0-9]* normal"; }
