# Sourced by scripts/demo, scripts/lib/demo-kwin.sh and scripts/lib/preflight.sh: how root runs
# a program that refuses to run as root (sway, KWin), as the tests' launchers do (tests/support).

# spare_id: a uid and gid that no account or group has.
spare_id() {
  local id=4711
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
  echo "$id"
}

# spare_identity ID: sets spare_command to the prefix that runs a program as ID. Where a user
# namespace can be made, in one of its own with ID mapped to root outside, so what it makes
# stays root's. Where none can (a chroot, qemu-user), a real change to ID through setpriv,
# allowed past file modes so that it still reaches root's 0700 directories, and ended when its
# parent dies so that it never outlives the run; what it makes is the run's to remove.
spare_identity() {
  local id=$1
  if unshare --user --map-user="$id" --map-group="$id" -- true 2>/dev/null; then
    spare_command=(unshare --user --map-user="$id" --map-group="$id" --)
  else
    spare_command=(setpriv --reuid="$id" --regid="$id" --clear-groups --inh-caps=+dac_override
                   --ambient-caps=+dac_override --pdeathsig TERM --)
  fi
}
