# Sourced by scripts/install-deps and scripts/lib/arm64.sh: reads the package list
# (scripts/lib/packages), the one place where a Debian package the project needs is named.

packages_file=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/packages

# packages_for ROLE...: the packages that have any of ROLEs, one a line, sorted; those of the
# role cross:arm64 with that qualifier. Fails, naming the line, on a role the list does not know.
packages_for() {
  awk -v roles="$*" -v file="$packages_file" '
    BEGIN {
      split("build test cross cross:arm64 emulated arm64-host", known, " ")
      for (i in known) valid[known[i]] = 1
      n = split(roles, asked, " ")
      for (i = 1; i <= n; i++) {
        if (!(asked[i] in valid)) { printf "%s: no such role: %s\n", file, asked[i] > "/dev/stderr"; bad = 1; exit 1 }
        wanted[asked[i]] = 1
      }
    }
    { sub(/#.*/, "") }
    NF == 0 { next }
    NF == 1 { printf "%s:%d: %s has no role\n", file, NR, $1 > "/dev/stderr"; bad = 1; exit 1 }
    {
      for (i = 2; i <= NF; i++) {
        if (!($i in valid)) { printf "%s:%d: %s: no such role: %s\n", file, NR, $1, $i > "/dev/stderr"; bad = 1; exit 1 }
        if ($i in wanted) print $1 (index($i, ":") ? substr($i, index($i, ":")) : "")
      }
    }
    END { exit bad }' "$packages_file" | sort -u
  return "${PIPESTATUS[0]}"
}
