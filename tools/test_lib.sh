# Counting for the test lanes (tools/test, tools/test_debian13,
# tools/test_portable), sourced by each. A lane keeps its own totals in
# `passed` and `failed` and ends its log with one line "N passed, N failed",
# which tools/test adds to its own.

passed=0
failed=0

# The fuzz targets, as native/fuzz/CMakeLists.txt lists them (the one list).
fuzz_targets() { sed -nE 's/^foreach\(target (.*)\)$/\1/p' "$root/native/fuzz/CMakeLists.txt"; }

# Writes a file for R_MAKEVARS_USER: the lines given (a compiler, say),
# then the warnings of native/warning-flags, which the native builds ask
# for too.
warnings_makevars() {
  local file=$1
  shift
  { [ $# -eq 0 ] || printf '%s\n' "$@"; echo "CXX17FLAGS = -O2 $(cat "$root/native/warning-flags")"; } > "$file"
}

add() { passed=$((passed + $1)); failed=$((failed + $2)); }
show() { echo "---- $1"; tail -n "${3:-60}" "$2"; }

# Adds the counts of an R runner's last "...: N passed, N failed" line in a
# log; a log without one (the run did not finish) counts as a failure.
r_counts() {
  local name=$1 log=$2 line p f
  line=$(grep -E ': [0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    show "$name did not finish" "$log"
    add 0 1
    return
  fi
  read -r p f <<< "$(echo "$line" | sed -E 's/.*: ([0-9]+) passed, ([0-9]+) failed$/\1 \2/')"
  echo "$name: $p passed, $f failed"
  add "$p" "$f"
  [ "$f" -eq 0 ] || show "$name failures" "$log" 100
}

# Adds the counts of a GoogleTest binary's log; a run that ends without a
# summary (a sanitizer stopped it, say) counts as a failure.
gtest_counts() {
  local name=$1 log=$2
  local np nf
  np=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$log" | tail -n 1)
  nf=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:$/\1/p' "$log" | tail -n 1)
  np=${np:-0}
  nf=${nf:-0}
  echo "$name: $np passed, $nf failed"
  if [ "$np" -eq 0 ] && [ "$nf" -eq 0 ]; then
    show "$name ran no test to the end" "$log"
    nf=1
  fi
  [ "$nf" -eq 0 ] || show "$name failures" "$log" 80
  add "$np" "$nf"
}

# Adds the last "N passed, N failed" line of another lane's log (whole
# lines only); a lane that wrote none did not finish, a failure.
lane_counts() {
  local name=$1 log=$2 p f
  if read -r p f < <(sed -nE 's/^([0-9]+) passed, ([0-9]+) failed$/\1 \2/p' "$log" | tail -n 1) &&
     [ -n "$p" ]; then
    add "$p" "$f"
  else
    echo "---- the $name lane did not finish"
    tail -n 40 "$log"
    add 0 1
  fi
}

# Counts the sanitizer reports written under a log_path prefix.
reports_under() { ls "$1".* 2>/dev/null | wc -l; }

sanitizer_env() {
  export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$1"
}

# R CMD check --as-cran of a tarball, offline; adds one for "Status: OK"
# and the tinytest counts of the run it made.
check_tarball() {
  local tarball=$1 jobs=$2 status rout
  _R_CHECK_SYSTEM_CLOCK_=FALSE _R_CHECK_CRAN_INCOMING_REMOTE_=false \
    _R_CHECK_CRAN_INCOMING_=false MAKEFLAGS="-j$jobs" \
    R CMD check --as-cran --no-manual "$tarball" > check.log 2>&1
  status=$(grep '^Status:' check.log | tail -n 1)
  echo "${status:-no status}"
  if [ "$status" = "Status: OK" ]; then
    add 1 0
  else
    show "R CMD check did not end with Status: OK" check.log 80
    grep -q '^\* checking whether package .* can be installed \.\.\. OK' check.log ||
      show "the check's installation" zendrel.Rcheck/00install.out 30
    for f in zendrel.Rcheck/tests/*.Rout.fail; do
      [ -f "$f" ] && show "$f" "$f" 60
    done
    add 0 1
  fi
  rout=$(ls zendrel.Rcheck/tests/tinytest.Rout zendrel.Rcheck/tests/tinytest.Rout.fail 2>/dev/null | head -n 1)
  if [ -n "$rout" ]; then
    r_counts "tinytest (in R CMD check)" "$rout"
  else
    echo "---- the check ran no tinytest suite"
    add 0 1
  fi
}
