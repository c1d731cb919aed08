# Sourced by the scripts that run the suite (scripts/test, test-under-load, test-arm64, .ci/run).

# run_suite CTEST_ARGUMENT...: runs ctest, then names each test that skipped with the one
# line it gave as the reason, under ctest's own summary. Returns ctest's status.
run_suite() {
  local report rc=0
  report=$(mktemp -t ctest-junit.XXXXXX)
  ctest "$@" --output-junit "$report" || rc=$?
  python3 "$(dirname "${BASH_SOURCE[0]}")/skip-reasons" "$report" || true
  rm -f "$report"
  return $rc
}
