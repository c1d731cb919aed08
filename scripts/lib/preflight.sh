# Checks shared by scripts/test and scripts/demo before anything is built.
# preflight NAME BUILD_DIR: refuses in one line when this user cannot run
# the tests' private namespaces, or cannot write a build left by another user.

preflight() {
  local name=$1 build=$2
  if [ "$(id -u)" -ne 0 ] &&
     ! unshare --user --map-current-user --net --mount true 2>/dev/null; then
    echo "$name: needs root or unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1); neither is available" >&2
    exit 1
  fi
  if [ -d "$build" ]; then
    local foreign
    foreign=$(find "$build" -maxdepth 2 ! -user "$(id -u)" -print -quit 2>/dev/null || true)
    if [ -n "$foreign" ]; then
      echo "$name: $(stat -c %U "$foreign") owns $foreign, so this build is not yours to update; remove $build or run as that user" >&2
      exit 1
    fi
  fi
}
