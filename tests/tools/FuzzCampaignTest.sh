#!/usr/bin/env bash
# The campaign script's re-checks of timeouts and slow units, driven through its run step with a
# stand-in target (what runs well inside the limit alone is set aside with its reason, the rest
# stay findings), the packing of the merged corpus back into its archive, and the table of what
# each target's coverage is measured over.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/tools/fuzz-campaign.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The stand-in plays libFuzzer from a plan. Fuzzing, its k-th call follows the plan's k-th line:
# an exit status, then the artifacts it leaves, each as name=timings[@seconds], where timings are
# the milliseconds of its later runs alone (one per run, the last repeats; "crash" never finishes)
# and seconds, if given, make it a slow unit of that many seconds in the log. Run on one input, it
# reports that input's next timing as libFuzzer does. Merging, it adds one input to the kept corpus.
mkdir -p fuzzers
cat >fuzzers/fuzz_standin <<'STANDIN'
#!/usr/bin/env bash
state=$STANDIN_STATE
prefix="" fuzzing=0 merging=0 input="" kept=""
for arg in "$@"; do
  case $arg in
    -artifact_prefix=*) prefix=${arg#-artifact_prefix=} ;;
    -max_total_time=*) fuzzing=1 ;;
    -merge=1) merging=1 ;;
    -*) ;;
    *) [ -n "$kept" ] || kept=$arg; input=$arg ;;
  esac
done
if [ "$merging" = 1 ]; then
  echo merged >"$kept/merged-input"
  exit 0
fi
if [ "$fuzzing" = 1 ]; then
  echo x >>"$state/calls"
  line=$(sed -n "$(wc -l <"$state/calls")p" "$state/plan")
  [ -n "$line" ] || exit 0
  set -- $line
  status=$1; shift
  for artifact in "$@"; do
    name=${artifact%%=*} rest=${artifact#*=}
    if [ "$rest" != "${rest%@*}" ]; then
      echo "Slowest unit: ${rest#*@} s:"
      echo "artifact_prefix='$prefix'; Test unit written to $prefix$name"
    fi
    echo "${rest%@*}" | tr , '\n' >"$prefix$name"
  done
  exit "$status"
fi
runs=$state/$(basename "$input").runs
echo x >>"$runs"
ms=$(sed -n "$(wc -l <"$runs")p" "$input")
[ -n "$ms" ] || ms=$(tail -n1 "$input")
[ "$ms" != crash ] || { echo "==1==ERROR: deadly signal"; exit 1; }
echo "Executed $input in $ms ms"
STANDIN
chmod +x fuzzers/fuzz_standin
fuzzers=$work/fuzzers
corpora=$work/corpora
archives=$work/archives
mkdir -p "$archives"

failures=0
expect() {  # $1 case, $2 what, $3 expected, $4 actual
  [ "$3" = "$4" ] && return
  printf 'FAIL %s: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3" "$4"
  failures=$((failures + 1))
}

# case | plan (lines split by ';') | exit status kept | finding left | calls | set aside (lines split by ';')
cases=(
  "stalls|70 timeout-a=40 slow-unit-stalled=12@31 slow-unit-slow=700@35;0 slow-unit-flaky=900,12,900@45|0|slow-unit-slow|2|false-timeouts/timeout-a: timeout in the run, fastest of three runs alone 40 ms (a busy machine);false-slow-units/slow-unit-flaky: slow unit of 45 s in the run, fastest of three runs alone 12 ms (a stalled process);false-slow-units/slow-unit-stalled: slow unit of 31 s in the run, fastest of three runs alone 12 ms (a stalled process)"
  "slow timeout|70 timeout-b=800,600,700|70|timeout-b|1|"
  "crashing slow unit|0 slow-unit-crash=5,crash@20|0|slow-unit-crash|1|"
  "slow unit without its log line|0 slow-unit-quiet=9|0||1|false-slow-units/slow-unit-quiet: slow unit in the run, fastest of three runs alone 9 ms (a stalled process)"
)
seconds=30
run=0
for entry in "${cases[@]}"; do
  run=$((run + 1))
  IFS='|' read -r name plan rc finding calls aside <<<"$entry"
  export STANDIN_STATE=$work/state-$run
  mkdir -p "$STANDIN_STATE"; tr ';' '\n' <<<"$plan" >"$STANDIN_STATE/plan"
  rm -rf "$corpora" "$archives/standin.tar.xz"; mkdir -p "$corpora/standin"
  echo kept >"$corpora/standin/kept-input"
  out=$work/out-$run
  run_target standin
  expect "$name" "exit status" "$rc" "$(cat "$out/standin/rc")"
  expect "$name" "finding" "$finding" "$(finding_of "$out/standin")"
  expect "$name" "fuzzing runs" "$calls" "$(wc -l <"$STANDIN_STATE/calls")"
  expect "$name" "set aside" "$(tr ';' '\n' <<<"$aside")" "$(cat "$out/standin/set-aside.txt" 2>/dev/null)"
  for line in $(cut -d: -f1 "$out/standin/set-aside.txt" 2>/dev/null); do
    [ -f "$out/standin/$line" ] || expect "$name" "input kept for a look" "$line" "(missing)"
  done
  # The merged corpus is packed back: what was kept before and what the merge added.
  expect "$name" "packed corpus" "standin/kept-input standin/merged-input" \
    "$(tar -tJf "$archives/standin.tar.xz" 2>&1 | tr '\n' ' ' | sed 's/ $//')"
done

# Packing gives the same bytes for the same inputs whatever their times, modes and creation order,
# and different bytes once an input changes; only the folder's regular files are packed.
# case | inputs of the second folder (name=content, in creation order) | same archive as the first
mkdir -p "$work/pack/first"
printf 'a' >"$work/pack/first/a"; printf 'b\0' >"$work/pack/first/b"
"$packer" "$work/pack/first" standin "$work/pack/first.tar.xz"
pack_cases=(
  "reordered, other times and modes|b=b\\0 a=a|yes"
  "one byte changed|a=a b=b\\1|no"
  "one input more|a=a b=b\\0 c=c|no"
)
run=0
for entry in "${pack_cases[@]}"; do
  run=$((run + 1))
  IFS='|' read -r name inputs same <<<"$entry"
  folder=$work/pack/case-$run
  mkdir -p "$folder/nested"; echo ignored >"$folder/nested/x"; ln -s a "$folder/link"
  for input in $inputs; do printf "${input#*=}" >"$folder/${input%%=*}"; sleep 0.01; done
  chmod 600 "$folder"/*; touch -d @12345 "$folder/a"
  "$packer" "$folder" standin "$work/pack/case-$run.tar.xz"
  actual=no; cmp -s "$work/pack/first.tar.xz" "$work/pack/case-$run.tar.xz" && actual=yes
  expect "$name" "same archive" "$same" "$actual"
done
[ "$(tar -tJf "$work/pack/case-1.tar.xz" | tr '\n' ' ')" = "standin/a standin/b " ] ||
  expect "packing" "members" "standin/a standin/b" "$(tar -tJf "$work/pack/case-1.tar.xz" | tr '\n' ' ')"

# Every target has its subject listed, and every entry names a source that exists with a
# regular expression that compiles: a stale entry would quietly count nothing.
while read -r target; do
  [ -n "$(cd "$repo" && subject_of "$target")" ] || expect "$target" "subject listed" "an entry" "none"
  while read -r entry; do
    [ -f "$repo/${entry%%:*}" ] || expect "$target" "subject source" "$entry" "(no such file)"
    [ "$entry" = "${entry#*:}" ] || python3 -c 'import re, sys; re.compile(sys.argv[1])' "${entry#*:}" 2>/dev/null ||
      expect "$target" "subject regex" "$entry" "(does not compile)"
  done < <(cd "$repo" && subject_of "$target")
done < <(sed -nE 's/^vexo_fuzz\(([a-z0-9_]+) .*/\1/p' "$repo/fuzz/CMakeLists.txt")
[ "$failures" = 0 ] && echo "fuzz campaign re-checks and subject table: all cases pass"
exit $((failures > 0))
