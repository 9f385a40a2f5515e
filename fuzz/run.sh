#!/usr/bin/env bash
# Runs every fuzz target of a built fuzz folder at once, each for FUZZ_SECONDS (default 180)
# from the seeds make_seeds writes. The limits turn resource faults into findings: one
# allocation past 512 MB, 2 GB resident, or 10 s on one input. A finding is saved with its
# input under <build>/findings/<target>/, its log beside it; the script then exits 1.
# Usage: fuzz/run.sh <build folder> [seconds]
set -uo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-${FUZZ_SECONDS:-180}}
targets=(json records zstd chunk container mask residual collection overview probe config
  chunklist)

rm -rf "$build/seeds"
"$build/make_seeds" "$build/seeds" || exit 1
# Scratch files of the targets that need a real folder (fuzz_probe) stay in the build folder.
rm -rf "$build/tmp" && mkdir -p "$build/tmp"
export TMPDIR="$build/tmp"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  "$build/fuzz_$t" "$build/corpus/$t" "$build/seeds/$t" \
    -max_total_time="$seconds" -malloc_limit_mb=512 -rss_limit_mb=2048 -timeout=10 \
    -max_len=1048576 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t/" >"$build/findings/$t/fuzz.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/findings/$t/fuzz.log" | grep -o '[0-9]*$')
    echo "fuzz_$t: clean, ${runs:-?} runs in ${seconds}s"
  else
    failed=1
    echo "fuzz_$t: FINDING, see $build/findings/$t/ (log: fuzz.log)"
    grep -m1 -E 'ERROR|SUMMARY|runtime error' "$build/findings/$t/fuzz.log" || true
  fi
done
rm -rf "$build/tmp"
exit $failed
