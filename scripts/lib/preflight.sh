# Checks shared by scripts/test and scripts/demo before anything is built.
# preflight NAME BUILD_DIR [--mounts] [--spare-identity] [--user-namespace PROGRAM]: refuses in
# one line when this user cannot make the private network namespaces (and with --mounts the
# private mount namespaces) that the scripts need, cannot write a build left by another user,
# or is root and cannot run a program as an identity that no account has: at all
# (--spare-identity, as sway needs), or in a user namespace (--user-namespace, as KWin needs).

# Why this user cannot make a user namespace: the first cause that holds.
userns_cause() {
  local value
  if ! mountpoint -q /; then
    echo "this root is a plain chroot (/ is not a mount point), where the kernel makes no user namespaces"
    return
  fi
  value=$(cat /proc/sys/kernel/unprivileged_userns_clone 2>/dev/null || true)
  if [ "$value" = 0 ]; then echo "sysctl kernel.unprivileged_userns_clone is 0 (set it to 1)"; return; fi
  value=$(cat /proc/sys/user/max_user_namespaces 2>/dev/null || true)
  if [ "$value" = 0 ]; then echo "sysctl user.max_user_namespaces is 0 (raise it)"; return; fi
  value=$(cat /proc/sys/kernel/apparmor_restrict_unprivileged_userns 2>/dev/null || true)
  if [ "$value" = 1 ]; then echo "AppArmor forbids them (sysctl kernel.apparmor_restrict_unprivileged_userns is 1)"; return; fi
  # A chroot into a mount point: "/" is a directory deep in another file system.
  if awk '$5 == "/" && $4 != "/" { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    echo "this root is a chroot (its / is $(awk '$5 == "/" { print $4; exit }' /proc/self/mountinfo) of another file system), where the kernel makes no user namespaces"
    return
  fi
  # None of the usual causes: a container's policy, most likely. unshare says what failed.
  unshare --user --map-current-user true 2>&1 | head -n 1
}

preflight() {
  local name=$1 build=$2 why ns=(--net) what="network" spare=0 userns_for=""
  shift 2
  while [ $# -gt 0 ]; do
    case $1 in
      --mounts) ns+=(--mount) what="network and mount" ;;
      --spare-identity) spare=1 ;;
      --user-namespace) userns_for=$2; shift ;;
    esac
    shift
  done
  if [ "$(id -u)" -ne 0 ]; then
    if ! unshare --user --map-current-user true 2>/dev/null; then
      echo "$name: needs root or user namespaces, and this user cannot make one: $(userns_cause)" >&2
      exit 1
    fi
    if ! why=$(unshare --user --map-current-user "${ns[@]}" true 2>&1); then
      mountpoint -q / || why="/ is not a mount point (a plain chroot), so no mount can be made private ($why)"
      echo "$name: needs root or private $what namespaces, which this user cannot make: $why" >&2
      exit 1
    fi
  elif [ ${#ns[@]} -gt 1 ] && ! mountpoint -q /; then
    # Mounts made in a namespace of their own reach the machine unless "/" is made private,
    # which needs "/" to be a mount point (and a user namespace, the other way, is refused in
    # a chroot).
    echo "$name: / is not a mount point (a plain chroot), so the tests cannot keep their mounts private: bind-mount the root onto itself before entering it (mount --bind DIR DIR; chroot DIR), or enter it with systemd-nspawn" >&2
    exit 1
  elif ! why=$(unshare "${ns[@]}" true 2>&1); then
    echo "$name: needs private $what namespaces, which cannot be made here: $why" >&2
    exit 1
  fi
  if [ $spare -eq 1 ] && [ "$(id -u)" -eq 0 ]; then
    source "$(dirname "${BASH_SOURCE[0]}")/identity.sh"
    local id
    id=$(spare_id)
    spare_identity "$id"
    if ! why=$("${spare_command[@]}" true 2>&1); then
      echo "$name: sway refuses to run as root, and this root cannot run it as uid $id either (${why:-${spare_command[0]} failed})" >&2
      exit 1
    fi
  fi
  if [ -n "$userns_for" ] && [ "$(id -u)" -eq 0 ]; then
    source "$(dirname "${BASH_SOURCE[0]}")/identity.sh"
    local uid
    uid=$(spare_id)
    if ! unshare --user --map-user="$uid" --map-group="$uid" -- true 2>/dev/null; then
      echo "$name: $userns_for refuses root, and no user namespace can be made here to run it as another identity: $(userns_cause)" >&2
      exit 1
    fi
  fi
  # The build's own files (cache, objects, programs); what the tests leave in their scratch
  # directory is theirs and never locks a build.
  if [ -d "$build" ]; then
    local foreign owner way
    foreign=$(find "$build" -path "$build/test-scratch" -prune -o ! -user "$(id -u)" -print -quit 2>/dev/null || true)
    if [ -n "$foreign" ]; then
      owner=$(stat -c %U "$foreign") way="remove $build or run as that user"
      [ "$owner" != UNKNOWN ] || owner="uid $(stat -c %u "$foreign"), which no account has," way="remove $build"
      echo "$name: $owner owns $foreign, so this build is not yours to update; $way" >&2
      exit 1
    fi
  fi
}
