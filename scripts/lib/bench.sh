# shellcheck shell=bash
# Helpers shared by the benchmark scripts (sourced).

# CPU time of every thread of PID so far, in nanoseconds: the exact run time
# that /proc/PID/stat's utime and stime are scaled from, user and system time
# (system calls) together.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }

# Times every thread of PID has gone to sleep by itself so far: its wake-ups.
wakeups() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '$1 == "voluntary_ctxt_switches:" { s += $2 } END { print s + 0 }'; }

# The same for PID's main thread alone.
main_wakeups() { awk '$1 == "voluntary_ctxt_switches:" { print $2 }' /proc/"$1"/task/"$1"/status 2>/dev/null || echo 0; }

# with_still_picture DIR CMD... &: becomes CMD (so $! is its pid) in a
# private mount namespace in which /usr/share/applications/data is DIR,
# without touching the machine; as an ordinary user inside a user namespace
# of its own. It execs: run it in the background only.
with_still_picture() {
  local dir=$1
  shift
  local namespace=(unshare --mount --propagation private)
  [ "$(id -u)" -eq 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)
  # shellcheck disable=SC2016
  exec "${namespace[@]}" sh -c '
    fixed=/usr/share/applications/data
    if [ ! -d "$fixed" ]; then
      mount -t tmpfs -o mode=755 bench "$(dirname "$fixed")" && mkdir "$fixed" || exit 125
    fi
    mount --bind "$0" "$fixed" || exit 125
    exec "$@"' "$dir" "$@"
}

# cpu_threads PID >FILE, later cpu_since PID FILE: the CPU time of PID's
# threads in between, in nanoseconds. Unlike the difference of two cpu_ns, a
# thread that ended meanwhile (GLib retires idle pool threads after 15 s)
# does not take its whole past run time out of the figure with it.
cpu_threads() {
  local task
  for task in /proc/"$1"/task/*; do echo "${task##*/} $(awk '{ print $1 }' "$task/schedstat")"; done 2>/dev/null
}
cpu_since() {
  cpu_threads "$1" | awk 'NR == FNR { t[$1] = $2; next } { s += $2 - ($1 in t ? t[$1] : 0) } END { printf "%.0f\n", s }' "$2" -
}
