#!/usr/bin/env bash
# The standing fuzz campaign: every target (or the ones named) for a fixed time, side by side,
# under AddressSanitizer and UndefinedBehaviorSanitizer, with a 512 MiB RSS limit and a 1 s limit
# per input. What each run grows is minimised into the target's kept corpus (-merge=1 keeps every
# file already there and adds only inputs that reach new code), which is then packed back into
# fuzz/corpus/<target>.tar.xz; last, the corpus's line coverage is measured with llvm-cov, of the
# target's subject (fuzz/subjects.txt) and of all it links. The build unpacks each archive into
# <build>/fuzz/corpus/<target>/, and the campaign fuzzes and merges there.
#
#   tools/fuzz-campaign.sh [-t seconds per target] [-j targets at once] [-o output dir] [-m] [target...]
#
# Defaults: one hour per target, one target per online CPU, output in build-fuzz-campaign/.
# -m only measures the kept corpora's coverage: no fuzzing, no merging.
# A finding (crash, leak, timeout, RSS limit, slow unit) leaves its input in <output>/<target>/ and
# makes the script exit non-zero; once the fault is mended, copy that input into the unpacked
# corpus and pack it (tools/pack-fuzz-corpus.sh build-fuzz/fuzz/corpus/<target> <target>) so the
# replay test runs it from then on. A timeout or slow unit that runs well inside the limit when
# run again alone is no finding: the summary lists it as set aside, with its times.
set -euo pipefail

# The steps below are functions, so that tests/tools/FuzzCampaignTest.sh can source this file and
# drive the re-checks with a stand-in target; the campaign itself starts after the last of them.
fuzzers=build-fuzz/fuzz
corpora=build-fuzz/fuzz/corpus  # the unpacked kept corpora
archives=fuzz/corpus            # what they are packed into
packer=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/pack-fuzz-corpus.sh

# Keyword dictionaries for the text formats; the binary formats do without.
dictionary_for() {
  case $1 in
    pdf_*) echo fuzz/dict/pdf.dict ;;
    rtf_*) echo fuzz/dict/rtf.dict ;;
    script_*) echo fuzz/dict/javascript.dict ;;
    mime_*) echo fuzz/dict/mime.dict ;;
    http_*) echo fuzz/dict/http.dict ;;
  esac
}

# What a target is there to exercise, its subject, is listed in fuzz/subjects.txt, and the coverage
# bar is taken over the subject's lines only: neither the other decoders that share a source file
# with it nor the code it passes through on the way count. An entry is a source file, or
# file:regex for those of the file's functions whose names, demangled, the regex matches.
subject_of() {  # $1 target: its subject entries, one a line
  awk -v target="$1" '$1 == target { for (i = 2; i <= NF; ++i) print $i }' fuzz/subjects.txt
}

# Covered and instrumented lines as llvm-cov shows them line by line, each source line once (its
# report's file totals count a line once for every function around it, a lambda's lines twice):
# of the subject, whole files or the lines the named functions span, and of all the daemon code
# the target links. Prints the two figures, then a note for each entry that counts nothing (its
# file is not in the target, or none of its functions matches), so that a stale table shows.
subject_lines() {  # $1 binary, $2 profile, the rest the subject entries
  python3 - "$root" "$llvm_cov" "$@" <<'PY'
import json, os, re, subprocess, sys

root, llvm_cov, binary, profile, *entries = sys.argv[1:]

def export(*options):
    return subprocess.run([llvm_cov, "export", binary, "-instr-profile=" + profile, *options],
                          capture_output=True, text=True, check=True).stdout

def in_tree(path):  # ccache records sources as build-fuzz-cov/../daemon/...
    return os.path.relpath(os.path.normpath(path), root)

only = {}  # file -> the regex of its subject functions, None for the whole file
for entry in entries:
    file, _, regex = entry.partition(":")
    only[file] = re.compile(regex) if regex else None

counts = {}  # file -> {line: execution count}, of the daemon's files the target links
file = None
for row in export("-format=lcov").splitlines():
    if row.startswith("SF:"):
        file = in_tree(row[3:])
    elif row.startswith("DA:") and file.startswith("daemon/"):
        line, count = row[3:].split(",")[:2]
        counts.setdefault(file, {})[int(line)] = int(count)

spans = {file: set() for file, regex in only.items() if regex}
if spans:
    functions = json.loads(export("-format=text", "-skip-expansions"))["data"][0]["functions"]
    # A function of internal linkage is named "File.cpp:<mangled name>".
    mangled = "\n".join(f["name"].rpartition(":")[2] for f in functions)
    names = subprocess.run(["c++filt"], input=mangled, capture_output=True, text=True, check=True).stdout.split("\n")
    for function, name in zip(functions, names):
        file = in_tree(function["filenames"][0])
        if only.get(file) and only[file].search(name):
            print(f"{file}: counts {name}", file=sys.stderr)
            own = [r for r in function["regions"] if r[5] == 0]
            spans[file].update(range(min(r[0] for r in own), max(r[2] for r in own) + 1))

covered = total = 0
notes = []
for entry in entries:
    file = entry.partition(":")[0]
    lines = [c for n, c in counts.get(file, {}).items() if only[file] is None or n in spans[file]]
    if not lines:
        notes.append(f"subject {entry} counts no line: " +
                     ("none of its functions matches" if file in counts else "the target does not link it"))
    print(f"{entry}: {sum(c > 0 for c in lines)}/{len(lines)} lines covered", file=sys.stderr)
    total += len(lines)
    covered += sum(c > 0 for c in lines)

def figure(covered, total):
    return f"{100 * covered / total:.2f}% ({covered}/{total})" if total else "-"

print(figure(covered, total))
every = [c for lines in counts.values() for c in lines.values()]
print(figure(sum(c > 0 for c in every), len(every)))
print("\n".join(notes))
PY
}

# libFuzzer's time limit is wall time and it stops at its first timeout, so on a busy machine a
# starved run can report an input that is not slow at all. Such an input is run again alone,
# three times: if its fastest run finishes within half the limit, it is set aside as a false
# timeout (kept in false-timeouts/ for a look) and fuzzing goes on for the rest of the target's
# time; a real one stays a finding. The machine is as busy during the re-runs as when the
# timeout came, and a single re-run set false timeouts down as findings; processor time is no
# steadier here (a busy host inflates it as much), and the fastest of three is.
fastest_alone() {  # $1 target, $2 input: the fastest of three runs in ms; fails if a run does not finish
  local ms fastest=""
  for _ in 1 2 3; do
    ms=$("$fuzzers/fuzz_$1" -rss_limit_mb=512 -timeout=10 "$2" 2>&1 |
         sed -nE 's/^Executed .* in ([0-9]+) ms$/\1/p' | tail -n1) || true
    [ -n "$ms" ] || return 1
    if [ -z "$fastest" ] || [ "$ms" -lt "$fastest" ]; then fastest=$ms; fi
  done
  echo "$fastest"
}

set_aside() {  # $1 output dir, $2 input, $3 folder under $1 it goes to, $4 why
  mkdir -p "$1/$3"; mv "$1/$2" "$1/$3/"
  echo "$3/$2: $4" >>"$1/set-aside.txt"
}

# A slow unit is an input that took seconds (libFuzzer reports from 10 s on) without the 1 s
# timeout striking, as when the whole process stands still: last time three of 31-64 s took
# 5-16 ms each alone. libFuzzer goes on after one, so they are re-checked when the run is over,
# as timeouts are; one that runs well inside the limit alone is set aside in false-slow-units/,
# the others stay findings.
recheck_slow_units() {  # $1 target, $2 its output dir
  local path unit took fastest
  for path in "$2"/slow-unit-*; do
    [ -e "$path" ] || continue
    unit=${path##*/}
    # libFuzzer names the time on the line before the one naming the file.
    took=$(awk -v unit="/$unit" '/^Slowest unit: [0-9]+ s/ { s = $3 }
                                  index($0, unit) && /Test unit written to/ { print s; exit }' \
           "$2/fuzz.log" 2>/dev/null || true)
    fastest=$(fastest_alone "$1" "$2/$unit") && [ "$fastest" -lt 500 ] || continue
    set_aside "$2" "$unit" false-slow-units \
      "slow unit${took:+ of $took s} in the run, fastest of three runs alone $fastest ms (a stalled process)"
  done
}

run_target() {
  local name=$1 dir=$out/$1 dict
  rm -rf "$dir"; mkdir -p "$dir/grown" "$dir/merged" "$corpora/$name"
  dict=$(dictionary_for "$name")
  local rc=0 start=$SECONDS left=$seconds finding fastest
  while :; do
    rc=0
    "$fuzzers/fuzz_$name" -max_total_time="$left" -rss_limit_mb=512 -timeout=1 \
      -print_final_stats=1 -artifact_prefix="$dir/" ${dict:+-dict=$dict} \
      "$dir/grown" "$corpora/$name" >>"$dir/fuzz.log" 2>&1 || rc=$?
    finding=$(ls "$dir" | grep -E '^timeout-' | head -n1 || true)
    [ "$rc" != 0 ] && [ -n "$finding" ] && fastest=$(fastest_alone "$name" "$dir/$finding") &&
      [ "$fastest" -lt 500 ] || break
    set_aside "$dir" "$finding" false-timeouts \
      "timeout in the run, fastest of three runs alone $fastest ms (a busy machine)"
    echo "== false timeout (busy machine): $finding ran alone well inside the limit" >>"$dir/fuzz.log"
    left=$((seconds - (SECONDS - start)))
    [ "$left" -gt 0 ] || { rc=0; break; }
  done
  echo "$rc" >"$dir/rc"
  recheck_slow_units "$name" "$dir"
  # Into the kept corpus: only what the kept corpus does not reach yet. A failed merge leaves the
  # archive as it was.
  if "$fuzzers/fuzz_$name" -merge=1 -rss_limit_mb=512 -timeout=1 -artifact_prefix="$dir/merge-" \
      "$corpora/$name" "$dir/grown" >"$dir/merge.log" 2>&1; then
    "$packer" "$corpora/$name" "$name" "$archives/$name.tar.xz" >>"$dir/merge.log" 2>&1 ||
      echo "packing the corpus failed" >>"$dir/merge.log"
  else
    echo "merge failed" >>"$dir/merge.log"
  fi
}

finding_of() {  # $1 output dir: the first input left there as a finding, if any
  ls "$1" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | head -n1 || true
}

# Coverage of the kept corpus, the replay test's inputs.
measure_target() {
  local name=$1 dir=$out/$1
  LLVM_PROFILE_FILE="$dir/corpus.profraw" build-fuzz-cov/fuzz/fuzz_"$name" -runs=0 -rss_limit_mb=512 \
    "$corpora/$name" >"$dir/coverage-run.log" 2>&1 || true
  "$llvm_profdata" merge -sparse "$dir/corpus.profraw" -o "$dir/corpus.profdata" 2>>"$dir/coverage-run.log" || true
}

for_each_target() {  # runs $1 for every target, $parallel at once
  local name running=0
  for name in "${targets[@]}"; do
    "$1" "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then wait -n || true; running=$((running - 1)); fi
  done
  wait
}

build_coverage() {
  echo "== build: the targets with coverage mapping"
  local cov_flags="-fprofile-instr-generate -fcoverage-mapping"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz-cov -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXO_FUZZ=ON -DVEXO_TESTS=OFF -DVEXO_BENCH=OFF \
    -DCMAKE_C_FLAGS="$cov_flags" -DCMAKE_CXX_FLAGS="$cov_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
  cmake --build build-fuzz-cov -j"$build_jobs"
}

[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

cd "$(dirname "$0")/.."
root=$PWD

seconds=3600
parallel=$(nproc)
out=$root/build-fuzz-campaign
measure_only=0
while getopts "t:j:o:mh" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    o) out=$(realpath -m "$OPTARG") ;;
    m) measure_only=1 ;;
    *) sed -n '2,18p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

llvm_cov=${LLVM_COV:-llvm-cov-14}
llvm_profdata=${LLVM_PROFDATA:-llvm-profdata-14}
for tool in clang clang++ "$llvm_cov" "$llvm_profdata" c++filt python3; do
  command -v "$tool" >/dev/null || { echo "fuzz-campaign: $tool is missing (tools/setup.sh installs it)" >&2; exit 2; }
done

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vexo-ccache}
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
build_jobs=${VEXO_BUILD_JOBS:-4}

if [ "$measure_only" = 1 ]; then
  build_coverage
  built=build-fuzz-cov
  corpora=build-fuzz-cov/fuzz/corpus
else
  echo "== build: fuzz targets (ASan + UBSan)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXO_FUZZ=ON -DVEXO_TESTS=OFF -DVEXO_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j"$build_jobs"
  built=build-fuzz
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$built"/fuzz/fuzz_*; do
    [ -x "$f" ] && targets+=("$(basename "$f" | sed 's/^fuzz_//')")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mkdir -p "$out"
for name in "${targets[@]}"; do
  [ -x "$built/fuzz/fuzz_$name" ] || { echo "no such target: $name" >&2; exit 2; }
done
if [ "$measure_only" = 0 ]; then
  echo "== fuzzing ${#targets[@]} targets, ${seconds}s each, $parallel at once"
  for_each_target run_target
  # Built only now, so that it does not take CPU from the fuzzing.
  build_coverage
else
  for name in "${targets[@]}"; do rm -rf "${out:?}/$name"; mkdir -p "$out/$name"; done
fi
for_each_target measure_target

status=0
summary=$out/summary.txt
printf '%-26s %-9s %7s  %-22s %s\n' target result corpus "subject lines" "all linked lines" >"$summary"
for name in "${targets[@]}"; do
  dir=$out/$name
  result=ok
  finding=$(finding_of "$dir")
  if [ "$measure_only" = 1 ]; then
    result=measured
  elif [ -n "$finding" ]; then
    result=${finding%%-*}; status=1
  elif [ "$(cat "$dir/rc")" != 0 ]; then
    result=failed; status=1
  fi
  subject="-" all="-" notes=()
  mapfile -t entries < <(subject_of "$name")
  [ ${#entries[@]} -gt 0 ] || notes+=("no subject listed in fuzz/subjects.txt")
  if [ -s "$dir/corpus.profdata" ]; then
    binary=build-fuzz-cov/fuzz/fuzz_$name
    mapfile -t measured < <(subject_lines "$binary" "$dir/corpus.profdata" "${entries[@]}" 2>"$dir/coverage-subject.log")
    subject=${measured[0]:--} all=${measured[1]:--}
    [ ${#measured[@]} -gt 0 ] || notes+=("the measure failed: see $dir/coverage-subject.log")
    for note in "${measured[@]:2}"; do [ -z "$note" ] || notes+=("$note"); done
    # Per file, for a look at what is missed.
    "$llvm_cov" report "$binary" -instr-profile="$dir/corpus.profdata" \
      -ignore-filename-regex='(^|/)(fuzz|tests|usr)/' >"$dir/coverage-all.txt" 2>&1 || true
  fi
  printf '%-26s %-9s %7s  %-22s %s\n' "$name" "$result" "$(ls "$corpora/$name" | wc -l)" "$subject" "$all" >>"$summary"
  for note in "${notes[@]}"; do echo "  $name: $note" >>"$summary"; done
  [ -n "$finding" ] && echo "  $name: input in $dir/$finding; log in $dir/fuzz.log" >>"$summary"
  # What the re-checks set aside, and why: none of it is a finding.
  [ -f "$dir/set-aside.txt" ] && sed "s|^|  $name: set aside |" "$dir/set-aside.txt" >>"$summary"
done
cat "$summary"
exit "$status"
