#!/usr/bin/env bash
# Installs what is needed, builds every configuration once and runs every test:
#   1. the normal build: unit tests, end-to-end tests, benchmarks built (not run);
#   2. the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the stress tests and the threaded subsystems' tests under ThreadSanitizer;
#   4. each fuzz target for a short fixed budget (clang + libFuzzer).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${VEXO_FUZZ_SECONDS:-15}

bash tools/setup.sh --tests

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vexo-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths inside the checkout are hashed relative to it, so a fresh clone elsewhere reuses the cache.
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1

# Every process a test stage starts carries this mark in its environment; whatever still carries
# it at the end (or runs a program of the build trees) outlived its test, and fails the run.
run_mark="VEXO_TEST_RUN=$$-$(date +%s%N)"

total_pass=0
total_fail=0
# Repeated after the totals, so whoever reads only the end of the log still sees what failed.
failed_names=()
failure_excerpts=$(mktemp)
run_ctest() {
  local dir=$1; shift
  local log
  log=$(mktemp)
  local rc=0
  # ctest's own status decides; a pipe into tee would report tee's (or, read after `||`, nothing).
  env "$run_mark" ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 "$@" >"$log" 2>&1 || rc=$?
  cat "$log"
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n1 || true)
  if [ -n "$line" ]; then
    local failed all
    failed=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    all=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    total_fail=$((total_fail + failed))
    total_pass=$((total_pass + all - failed))
  fi
  local name
  while IFS= read -r name; do
    failed_names+=("$dir: $name")
  done < <(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' | sed -E 's/^[[:space:]]+//' || true)
  { grep -E -A8 ': Failure$|runtime error:|ERROR: AddressSanitizer' "$log" || true; } | head -n 80 >>"$failure_excerpts"
  rm -f "$log"
  return "$rc"
}

status=0

# Each stage's heading says how long the run has taken so far (the set-up included), so the
# stages' wall times can be read off a log.
stage() { echo "== $* (at ${SECONDS} s)"; }

# Before the builds: a minute spent on a build is wasted if the tree would be refused anyway.
stage "format"
if ! bash tools/check-format.sh; then
  status=1
  failed_names+=("format: tools/check-format.sh (files listed above)")
fi
# Test seams live in the tests' own headers (tests/*/support/), where no daemon file can reach them.
stage "test seams"
if grep -rln --include='*.h' 'ForTesting' daemon shared ctl; then
  status=1
  failed_names+=("test seams: a ForTesting name in the daemon headers listed above")
fi

# Every plain log call of the code whose lines users drive is one reviewed as no user's to repeat;
# a new one must be bounded (logUserLine, BoundedLines, a throttle) or reviewed.
stage "log lines users drive"
if ! python3 tools/check-log-lines.py; then
  status=1
  failed_names+=("log lines: tools/check-log-lines.py (calls listed above)")
fi

stage "build: release"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
run_ctest build || status=1

stage "build: address + undefined-behaviour sanitizers (unit tests)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXO_SANITIZE=ON -DVEXO_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan -LE e2e || status=1

stage "build: thread sanitizer (stress tests, threaded subsystems)"
tsan_tests=(scanner_SignatureDatabaseStressTest heuristics_BrokenModelStressTest service_ParallelScanStressTest
            kernel_PlatformObjectStressTest kernel_SyscallHookStressTest
            kernel_ProcessExclusionDeviceTest service_KernelModulesGuardTest kernel_GuardOnModulesTest
            # Final actions on one file from several threads at once.
            service_SameFileActionsTest
            foundation_SystemFactsTest protection_AfterAnswerWorkTest
            # The cloud client's queues and threads, the command loops, the file senders and the
            # upload queue, and the inventory monitors' threads.
            cloud_CloudClientTest cloud_CloudPeriodicWorkTest cloud_GuardEventBudgetTest
            cloud_manager_CommandLoopsTest cloud_manager_FileSendingTest cloud_manager_UploadRequestsTest
            monitors_MonitorFrameTest monitors_ProcessesMonitorInstanceTest monitors_ProcessesMonitorTest
            monitors_ConnectionMonitorTest monitors_KernelModulesMonitorTest monitors_InstalledPackagesMonitorTest
            monitors_UserAndGroupChangesTest monitors_CronjobMonitorTest monitors_ServicesMonitorTest
            monitors_AutorunMonitorTest monitors_ProcessProgramsTest)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXO_TSAN=ON -DVEXO_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target "${tsan_tests[@]}"
for stress in "${tsan_tests[@]}"; do
  if env "$run_mark" TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/tests/$stress \
      >build-tsan/$stress.log 2>&1; then
    echo "tsan $stress: ok"; total_pass=$((total_pass + 1))
  else
    echo "tsan $stress: FAILED"; tail -n 60 build-tsan/$stress.log; total_fail=$((total_fail + 1)); status=1
    failed_names+=("tsan: $stress")
  fi
done

if ls fuzz/*.cpp >/dev/null 2>&1; then
  stage "fuzz targets (${fuzz_seconds}s each)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXO_FUZZ=ON -DVEXO_TESTS=OFF -DVEXO_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j"$jobs"
  # Each target is one process on one core, so several run side by side; the budget per target
  # stays the same.
  fuzz_parallel=$(( jobs > 1 ? jobs / 2 : 1 ))
  fuzz_logs=$(mktemp -d)
  run_fuzz() {
    local f=$1 name corpus
    name=$(basename "$f"); name=${name#fuzz_}
    corpus=$(mktemp -d)
    # The seeds are the kept corpus the build unpacked; fuzzing a copy leaves that as it is.
    [ -d "build-fuzz/fuzz/corpus/$name" ] && cp -r "build-fuzz/fuzz/corpus/$name/." "$corpus/"
    if env "$run_mark" "$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        "$corpus" >"$fuzz_logs/$name.log" 2>&1; then
      touch "$fuzz_logs/$name.ok"
    fi
    rm -rf "$corpus"
  }
  running=0
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    run_fuzz "$f" &
    running=$((running + 1))
    if [ "$running" -ge "$fuzz_parallel" ]; then wait -n || true; running=$((running - 1)); fi
  done
  wait
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f"); name=${name#fuzz_}
    if [ -f "$fuzz_logs/$name.ok" ]; then
      echo "fuzz $name: ok"; total_pass=$((total_pass + 1))
    else
      echo "fuzz $name: FAILED"; tail -n 40 "$fuzz_logs/$name.log"; total_fail=$((total_fail + 1)); status=1
      failed_names+=("fuzz: $name")
    fi
  done
  rm -rf "$fuzz_logs"
fi

# No process a test started may outlive the run: the daemon, its worker and helpers, 7zz, the
# client, a test program. Listed, killed, and counted as a failure.
# One pid a line: a process that runs a program of the build trees, carries this run's mark, or
# (when its environment cannot be read) is a program of the project started since the run began.
leftover_processes() {
  python3 - "$root" "$run_mark" "$$" <<'PY'
import os, sys
root, mark, script = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
def fields(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        return f.read().rsplit(b") ", 1)[1].split()
started = int(fields(script)[19])
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        stat = fields(pid)
        if stat[0] == b"Z":
            continue
        try:
            if os.readlink(f"/proc/{pid}/exe").startswith(root + "/build"):
                print(pid)
                continue
        except OSError:
            pass
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    print(pid)
            continue
        except OSError:
            pass
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        if int(stat[19]) > started and (name in ("VlCcSvcd", "7zz", "quorvexctl") or name.startswith("VlCcArcHelper")):
            print(pid)
    except (OSError, IndexError, ValueError):
        pass
PY
}
stage "processes left behind by the tests"
leftovers=$(leftover_processes)
if [ -n "$leftovers" ]; then
  # A test program's last moments (its sentinel reads the end of its pipe) are not a leftover.
  sleep 3
  leftovers=$(leftover_processes)
fi
if [ -n "$leftovers" ]; then
  # shellcheck disable=SC2086
  ps -o pid,ppid,etime,args -p "$(tr '\n' ',' <<<"$leftovers" | sed 's/,$//')" || true
  # shellcheck disable=SC2086
  kill -9 $leftovers 2>/dev/null || true
  status=1
  total_fail=$((total_fail + 1))
  failed_names+=("leftovers: processes started by the tests still ran after them (listed above; killed)")
else
  echo "none"
fi

if [ -s "$failure_excerpts" ]; then
  stage "what the failed unit and end-to-end tests said first"
  cat "$failure_excerpts"
fi
rm -f "$failure_excerpts"
for name in "${failed_names[@]}"; do echo "failed: $name"; done
echo "wall time: ${SECONDS} s"
echo "tests: ${total_pass} passed, ${total_fail} failed"
exit "$status"
