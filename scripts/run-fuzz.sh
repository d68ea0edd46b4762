#!/usr/bin/env bash
# Runs every fuzz target in <build dir>/fuzz for <seconds> each, from fuzz/corpus/<target>.
# Fails on the first target that finds a crash, a hang (10 s per input), a leak or runs out of
# memory (2 GiB); the input that did it lands in <build dir>/artifacts/<target>/.
set -euo pipefail

build_dir=${1:-build/fuzz}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)

status=0
for binary in "$build_dir"/fuzz/fuzz_*; do
  [ -x "$binary" ] || continue
  name=$(basename "$binary")
  target=${name#fuzz_}
  work="$build_dir/corpus/$target"
  artifacts="$build_dir/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  seeds="$root/fuzz/corpus/$target"
  log="$build_dir/$name.log"
  extra=()
  # The image target runs with a lowered decode budget (16 MiB); a single allocation far
  # beyond it is an allocation bomb.
  if [ "$target" = image ]; then extra=(-malloc_limit_mb=96); fi
  # A target with words of its own (lengths, codes, byte sequences at their edges) gets them
  # offered to its mutations.
  if [ -f "$root/fuzz/$target.dict" ]; then extra+=(-dict="$root/fuzz/$target.dict"); fi
  echo "== $name: ${seconds}s"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${extra[@]}" \
      -artifact_prefix="$artifacts/" "$work" "$seeds" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/   /" || true
  else
    echo "   FAILED, see $log"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
