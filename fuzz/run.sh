#!/usr/bin/env bash
# Runs every fuzz target for a bounded time: first on the inputs it ever
# crashed on (fuzz/regressions/TARGET, which must pass), then fuzzing from
# its seeds, and prints each target's execution count.
#
# Usage: fuzz/run.sh FUZZ_BUILD_DIR SECONDS_PER_TARGET CORPUS_DIR
set -euo pipefail
build=$1 seconds=$2 corpus=$3
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS=suppressions=$here/../tests/sanitizer/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Bad-input videos small enough to mutate; not the named pipe or the folder.
seed_videos() {
  local seeds=$build/seeds/video_reader
  mkdir -p "$seeds"
  find "$corpus" -maxdepth 1 -type f -size -65k -exec cp {} "$seeds/" \;
  echo "$seeds"
}

for target in result_files curve_fitting video_reader; do
  binary=$build/fuzz/fuzz_$target
  work=$build/fuzz-corpus/$target
  crashes=$build/crashes/$target
  mkdir -p "$work" "$crashes"
  regressions=$here/regressions/$target
  if compgen -G "$regressions/*" > /dev/null; then
    ASAN_OPTIONS=fast_unwind_on_malloc=0 "$binary" -close_fd_mask=3 "$regressions"/*
  fi
  seeds=()
  [ "$target" = video_reader ] && seeds=("$(seed_videos)")
  max_len=4096 leaks=1
  # OpenCV's camera back ends leak on every failed open, and matching that
  # to its suppression needs slow full stacks: the sanitizer suite and
  # valgrind look for leaks of a run instead.
  [ "$target" = video_reader ] && max_len=65536 leaks=0
  ASAN_OPTIONS=detect_leaks=$leaks "$binary" -detect_leaks=$leaks -max_total_time="$seconds" -max_len="$max_len" -timeout=60 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "${seeds[@]}" 2> "$build/$target.log" ||
    { tail -60 "$build/$target.log"; exit 1; }
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log")
  echo "fuzz_$target: $runs executions in $seconds s"
done
