# Sourced by scripts/build-arm64 and scripts/test-arm64: the cached Debian roots, running
# commands inside them, and qemu-aarch64 in binfmt_misc.
#
# Roots live outside the source tree (KIV_ARM64_CACHE, default /var/cache/kiv-arm64) and are
# reused by later runs. The source tree is bind-mounted at its own path in every root, so a
# tree built in one root runs unchanged in the other. Every mount is made in a private mount
# and PID namespace: when the command ends, or is interrupted, the kernel drops the mounts
# and every process left inside, and the host sees nothing mounted.

arm64_cache=${KIV_ARM64_CACHE:-/var/cache/kiv-arm64}
arm64_suite=bookworm
arm64_mirrors=(
  "deb http://deb.debian.org/debian $arm64_suite main"
  "deb http://deb.debian.org/debian $arm64_suite-updates main"
  "deb http://deb.debian.org/debian-security $arm64_suite-security main"
)
arm64_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

step() { printf '%s: %s\n' "$prog" "$*"; }
die() { printf '%s: %s\n' "$prog" "$*" >&2; exit 1; }

elapsed() { local s=$(( SECONDS - $1 )); printf '%dm%02ds' $(( s / 60 )) $(( s % 60 )); }

# Runs COMMAND... and says how long it took, for the README's first-run and later-run figures.
timed() {
  local what=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  step "$what took $(elapsed "$start")"
  return $rc
}

# Runs COMMAND... with its output in LOG; on failure shows the end of LOG.
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { local rc=$?; tail -n 20 "$log" >&2; return $rc; }
}

arm64_require() {
  [ "$(id -u)" -eq 0 ] || die "must run as root (it makes Debian roots and mounts into them)"
  local missing=()
  for tool in mmdebstrap unshare chroot flock; do command -v "$tool" >/dev/null || missing+=("$tool"); done
  if [ ${#missing[@]} -gt 0 ]; then
    step "installing the host tools for arm64 (${missing[*]} missing)"
    "$arm64_src/scripts/install-deps" --arm64 >/dev/null || die "could not install the host tools: scripts/install-deps --arm64"
  fi
  mkdir -p "$arm64_cache"
}

# Takes the lock NAME (under the cache, or the path given), waiting, and saying so, while
# another run holds it; held until the script ends or arm64_unlock. Sets arm64_lock_fd.
arm64_lock() {
  local file=$1
  [[ $file == /* ]] || file=$arm64_cache/$file.lock
  exec {arm64_lock_fd}>"$file"
  if ! flock -n "$arm64_lock_fd"; then
    step "waiting for another run holding $file"
    flock "$arm64_lock_fd"
  fi
}
arm64_unlock() { local fd=$1; exec {fd}>&-; }

# Runs COMMAND... as root inside ROOT, with /proc, /sys, /dev, a fresh /tmp and /run and the
# source tree mounted. With --scratch, ROOT is seen through an overlay whose changes vanish at
# the end (for installing packages without touching the cached root); with --net, the command
# has a network namespace of its own with only loopback, where it may serve the fixed port.
arm64_in_root() {
  local scratch="" net=()
  while true; do
    case $1 in
      --scratch) scratch=$arm64_cache/scratch; mkdir -p "$scratch"; shift ;;
      --net) net=(--net); shift ;;
      *) break ;;
    esac
  done
  local root=$1
  shift
  arm64_isolated "${net[@]}" bash -euc '
      root=$1 src=$2 scratch=$3 net=$4; shift 4
      if [ -n "$scratch" ]; then
        mount -t tmpfs tmpfs "$scratch"
        mkdir "$scratch/upper" "$scratch/work" "$scratch/merged"
        mount -t overlay overlay -o "lowerdir=$root,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/merged"
        root=$scratch/merged
      fi
      [ -z "$net" ] || ip link set lo up
      # "/" of the root must be a mount point, or mount namespaces made inside it fail.
      mount --bind "$root" "$root"
      mount -t proc proc "$root/proc"
      mount --rbind /sys "$root/sys"
      mount --rbind /dev "$root/dev"
      mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
      mount -t tmpfs -o mode=755 tmpfs "$root/run"
      mkdir -p "$root/run/lock"
      if [ -e /etc/resolv.conf ]; then
        touch "$root/etc/resolv.conf"
        mount --bind /etc/resolv.conf "$root/etc/resolv.conf"
      fi
      mkdir -p "$root$src"
      mount --bind "$src" "$root$src"
      # Not exec: this shell stays the namespace'"'"'s first process and reaps orphans, which a
      # test runner there would leave as zombies that still look alive.
      rc=0
      chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash -c "cd \"\$0\" && exec \"\$@\"" "$src" "$@" || rc=$?
      exit $rc
    ' arm64-root "$root" "$arm64_src" "$scratch" "${net[*]}" "$@"
}

# Runs COMMAND... in a private mount and PID namespace, in the background so that a signal to
# this script is handled at once (arm64_interrupted).
arm64_isolated() {
  local net=()
  if [ "$1" = --net ]; then net=(--net); shift; fi
  unshare "${net[@]}" --mount --pid --fork --kill-child --propagation private -- "$@" <&0 &
  arm64_child=$!
  local rc=0
  wait "$arm64_child" || rc=$?
  arm64_child=""
  return $rc
}

# The INT and TERM trap of the scripts. unshare ignores both, and the first process of a PID
# namespace ignores what it does not handle, so the namespace goes with SIGKILL: its first
# process dies with unshare (--kill-child) and the kernel kills the rest and drops the mounts.
arm64_child=""
arm64_interrupted() {
  if [ -n "$arm64_child" ]; then
    kill -KILL "$arm64_child" 2>/dev/null || true
    wait "$arm64_child" 2>/dev/null || true
  fi
  step "interrupted"
  exit "$1"
}

# What each root holds comes from the one package list (scripts/lib/packages). The cross root:
# the cross compilers, the build machine's code generators and packaging tools, and the arm64
# development packages of everything the build and the tests link (roles cross, cross:arm64).
# The arm64 root: what the suite needs on a native machine, for the emulated suite (emulated).
. "$arm64_src/scripts/lib/packages.sh"

# Makes ROOT (a name under the cache) for ARCHES with the packages of ROLE... in the package
# list, or brings an existing one up to that list. A root is made under a temporary name and
# renamed when complete, so an interrupted first run starts over instead of reusing half a root.
arm64_make_root() {
  local name=$1 arches=$2
  shift 2
  local root=$arm64_cache/$name list
  list=$(packages_for "$@") || die "the package list is faulty: $packages_file"
  # Roots are made and updated in place, one run at a time; builds in them may run side by side.
  arm64_lock "$name-root"
  local lock=$arm64_lock_fd
  if [ ! -d "$root" ]; then
    step "making the $name root in $root (long: several minutes the first time; log $root.log)"
    local start=$SECONDS
    rm -rf "$root.new"
    # mmdebstrap mounts into the new root while it works: those mounts go with the namespace.
    if ! arm64_isolated mmdebstrap --mode=root --variant=apt --architectures="$arches" \
         --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='APT::Install-Recommends "false"' \
         --include="$(printf '%s\n' "$list" | paste -sd,)" \
         "$arm64_suite" "$root.new" "${arm64_mirrors[@]}" >"$root.log" 2>&1; then
      tail -n 20 "$root.log" >&2
      rm -rf "$root.new"
      die "making the $name root failed (log $root.log)"
    fi
    mv "$root.new" "$root"
    printf '%s\n' "$list" >"$root.packages"
    step "the $name root took $(elapsed "$start")"
  elif [ "$list" != "$(cat "$root.packages" 2>/dev/null)" ]; then
    step "bringing the $name root up to its package list (log $root.log)"
    local start=$SECONDS
    # shellcheck disable=SC2046
    if ! arm64_in_root "$root" sh -c 'export DEBIAN_FRONTEND=noninteractive;
           apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' sh $list >"$root.log" 2>&1; then
      tail -n 20 "$root.log" >&2
      die "installing packages into the $name root failed (log $root.log)"
    fi
    printf '%s\n' "$list" >"$root.packages"
    step "updating the $name root took $(elapsed "$start")"
  else
    step "reusing the $name root in $root"
  fi
  arm64_unlock "$lock"
}

# ---- qemu-aarch64 in binfmt_misc, put back as found ----
binfmt_dir=/proc/sys/fs/binfmt_misc
binfmt_undo=()

binfmt_enable_aarch64() {
  local conf=/usr/lib/binfmt.d/qemu-aarch64.conf
  [ -r "$conf" ] || die "qemu-user-static is missing ($conf): scripts/install-deps --arm64"
  if ! mountpoint -q "$binfmt_dir"; then
    mount -t binfmt_misc binfmt_misc "$binfmt_dir" 2>/dev/null ||
      die "binfmt_misc is unavailable: cannot mount it on $binfmt_dir (a container needs it from the host)"
    binfmt_undo+=("umount $binfmt_dir")
  fi
  if [ -e "$binfmt_dir/qemu-aarch64" ]; then
    # The root holds no emulator, so the kernel must have opened it at registration (flag F).
    grep -q '^flags:.*F' "$binfmt_dir/qemu-aarch64" ||
      die "qemu-aarch64 is registered in binfmt_misc without the F flag, so it cannot run inside a root"
    if ! grep -qx enabled "$binfmt_dir/qemu-aarch64"; then
      echo 1 >"$binfmt_dir/qemu-aarch64"
      binfmt_undo+=("echo 0 >$binfmt_dir/qemu-aarch64")
    fi
  else
    grep -v '^#' "$conf" >"$binfmt_dir/register" || die "could not register qemu-aarch64 in binfmt_misc"
    binfmt_undo+=("echo -1 >$binfmt_dir/qemu-aarch64")
  fi
}

binfmt_restore() {
  local i
  for (( i = ${#binfmt_undo[@]} - 1; i >= 0; i-- )); do
    eval "${binfmt_undo[i]}" || step "could not undo: ${binfmt_undo[i]}"
  done
  binfmt_undo=()
}
