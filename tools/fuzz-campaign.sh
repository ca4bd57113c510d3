#!/usr/bin/env bash
# The standing fuzz campaign: every target (or the ones named) for a fixed time, side by side,
# under AddressSanitizer and UndefinedBehaviorSanitizer, with a 512 MiB RSS limit and a 1 s limit
# per input. What each run grows is minimised into fuzz/corpus/<target>/ (-merge=1 keeps every file
# already there and adds only inputs that reach new code), and then the corpus's line coverage is
# measured with llvm-cov.
#
#   tools/fuzz-campaign.sh [-t seconds per target] [-j targets at once] [-o output dir] [-m] [target...]
#
# Defaults: one hour per target, one target per online CPU, output in build-fuzz-campaign/.
# -m only measures the kept corpora's coverage: no fuzzing, no merging.
# A finding (crash, leak, timeout, RSS limit) leaves its input in <output>/<target>/ and makes the
# script exit non-zero; once the fault is mended, keep that input in fuzz/corpus/<target>/ so the
# replay test runs it from then on.
set -euo pipefail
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
    *) sed -n '2,14p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

llvm_cov=${LLVM_COV:-llvm-cov-14}
llvm_profdata=${LLVM_PROFDATA:-llvm-profdata-14}
for tool in clang clang++ "$llvm_cov" "$llvm_profdata"; do
  command -v "$tool" >/dev/null || { echo "fuzz-campaign: $tool is missing (tools/setup.sh installs it)" >&2; exit 2; }
done

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vexo-ccache}
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
build_jobs=${VEXO_BUILD_JOBS:-4}

build_coverage() {
  echo "== build: the targets with coverage mapping"
  local cov_flags="-fprofile-instr-generate -fcoverage-mapping"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz-cov -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXO_FUZZ=ON -DVEXO_TESTS=OFF -DVEXO_BENCH=OFF \
    -DCMAKE_C_FLAGS="$cov_flags" -DCMAKE_CXX_FLAGS="$cov_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
  cmake --build build-fuzz-cov -j"$build_jobs"
}

if [ "$measure_only" = 1 ]; then
  build_coverage
  built=build-fuzz-cov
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

# The daemon sources behind the headers a target includes: its parser's own lines. A header's
# sources are its namesake (Name.cpp, and NamePhase.cpp when split by phase) and the sources next to
# it that have no header of their own and include it (the other phases of a split implementation).
own_sources() {
  local header stem dir source
  for header in $(sed -nE 's/^#include "([a-z_]+\/[A-Za-z0-9_\/]+)\.h"/\1/p' "fuzz/$1.cpp"); do
    stem=$root/daemon/$header
    dir=$(dirname "$stem")
    ls "$stem".cpp "$stem"[A-Z]*.cpp 2>/dev/null || true
    for source in "$dir"/*.cpp; do
      [ -e "$source" ] && [ ! -e "${source%.cpp}.h" ] || continue
      grep -q "^#include \"$header.h\"" "$source" && echo "$source"
    done
  done | sort -u
}

# The sources llvm-cov knows in a binary, spelled as in the source tree. ccache (CCACHE_BASEDIR)
# records them as build-fuzz-cov/../daemon/...; a source named on llvm-cov's command line that
# the binary does not know leaves its report unfiltered, so only known ones are named.
linked_sources() {
  "$llvm_cov" export -summary-only "$1" -instr-profile="$2" 2>/dev/null |
    grep -o '"filename":"[^"]*"' | sed -e 's/^"filename":"//' -e 's/"$//' -e "s|$root/build-fuzz-cov/\.\./|$root/|" | sort -u
}

line_percent() {  # the TOTAL line of an llvm-cov report: covered/all lines and the percentage
  awk '/^TOTAL/ { lines = $8; missed = $9; pct = $10;
                  printf "%s (%d/%d)", pct, lines - missed, lines }'
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# libFuzzer's time limit is wall time and it stops at its first timeout, so on a busy machine a
# starved run can report an input that is not slow at all. Such an input is run again alone,
# three times: if its fastest run finishes within half the limit, it is set aside as a false
# timeout (kept in false-timeouts/ for a look) and fuzzing goes on for the rest of the target's
# time; a real one stays a finding. The machine is as busy during the re-runs as when the
# timeout came, and a single re-run set false timeouts down as findings; processor time is no
# steadier here (a busy host inflates it as much), and the fastest of three is.
false_timeout() {  # $1 target, $2 input: 0 when the input runs well inside the limit alone
  local ms fastest=""
  for _ in 1 2 3; do
    ms=$(build-fuzz/fuzz/fuzz_"$1" -rss_limit_mb=512 -timeout=10 "$2" 2>&1 |
         sed -nE 's/^Executed .* in ([0-9]+) ms$/\1/p' | tail -n1)
    [ -n "$ms" ] || return 1
    if [ -z "$fastest" ] || [ "$ms" -lt "$fastest" ]; then fastest=$ms; fi
  done
  [ "$fastest" -lt 500 ]
}

run_target() {
  local name=$1 dir=$out/$1 dict
  rm -rf "$dir"; mkdir -p "$dir/grown" "$dir/merged" "fuzz/corpus/$name"
  dict=$(dictionary_for "$name")
  local rc=0 start=$SECONDS left=$seconds finding
  while :; do
    rc=0
    build-fuzz/fuzz/fuzz_"$name" -max_total_time="$left" -rss_limit_mb=512 -timeout=1 \
      -print_final_stats=1 -artifact_prefix="$dir/" ${dict:+-dict=$dict} \
      "$dir/grown" "fuzz/corpus/$name" >>"$dir/fuzz.log" 2>&1 || rc=$?
    finding=$(ls "$dir" | grep -E '^timeout-' | head -n1 || true)
    [ "$rc" != 0 ] && [ -n "$finding" ] && false_timeout "$name" "$dir/$finding" || break
    mkdir -p "$dir/false-timeouts"; mv "$dir/$finding" "$dir/false-timeouts/"
    echo "== false timeout (busy machine): $finding ran alone well inside the limit" >>"$dir/fuzz.log"
    left=$((seconds - (SECONDS - start)))
    [ "$left" -gt 0 ] || { rc=0; break; }
  done
  echo "$rc" >"$dir/rc"
  # Into the kept corpus: only what the kept corpus does not reach yet.
  build-fuzz/fuzz/fuzz_"$name" -merge=1 -rss_limit_mb=512 -timeout=1 -artifact_prefix="$dir/merge-" \
    "fuzz/corpus/$name" "$dir/grown" >"$dir/merge.log" 2>&1 || echo "merge failed" >>"$dir/merge.log"
}

# Coverage of the kept corpus, the replay test's inputs.
measure_target() {
  local name=$1 dir=$out/$1
  LLVM_PROFILE_FILE="$dir/corpus.profraw" build-fuzz-cov/fuzz/fuzz_"$name" -runs=0 -rss_limit_mb=512 \
    "fuzz/corpus/$name" >"$dir/coverage-run.log" 2>&1 || true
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
printf '%-26s %-9s %7s  %-22s %s\n' target result corpus "own lines" "all linked lines" >"$summary"
for name in "${targets[@]}"; do
  dir=$out/$name
  result=ok
  finding=$(ls "$dir" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | head -n1 || true)
  if [ "$measure_only" = 1 ]; then
    result=measured
  elif [ -n "$finding" ]; then
    result=${finding%%-*}; status=1
  elif [ "$(cat "$dir/rc")" != 0 ]; then
    result=failed; status=1
  fi
  own="-" all="-"
  if [ -s "$dir/corpus.profdata" ]; then
    binary=build-fuzz-cov/fuzz/fuzz_$name
    mapfile -t sources < <(comm -12 <(own_sources "$name") <(linked_sources "$binary" "$dir/corpus.profdata"))
    if [ ${#sources[@]} -gt 0 ]; then
      "$llvm_cov" report "$binary" -instr-profile="$dir/corpus.profdata" \
        -path-equivalence="$root/build-fuzz-cov/..,$root" "${sources[@]}" >"$dir/coverage-own.txt" 2>&1 || true
      own=$(line_percent <"$dir/coverage-own.txt")
    fi
    "$llvm_cov" report "$binary" -instr-profile="$dir/corpus.profdata" \
      -ignore-filename-regex='(^|/)(fuzz|tests|usr)/' >"$dir/coverage-all.txt" 2>&1 || true
    all=$(line_percent <"$dir/coverage-all.txt")
  fi
  printf '%-26s %-9s %7s  %-22s %s\n' "$name" "$result" "$(ls "fuzz/corpus/$name" | wc -l)" "$own" "$all" >>"$summary"
  [ -n "$finding" ] && echo "  $name: input in $dir/$finding; log in $dir/fuzz.log" >>"$summary"
  if [ -d "$dir/false-timeouts" ]; then
    echo "  $name: $(ls "$dir/false-timeouts" | wc -l) false timeout(s) of a busy machine set aside" >>"$summary"
  fi
done
cat "$summary"
exit "$status"
