#!/usr/bin/env bash
# Runs every libFuzzer harness in fuzz/ for MINUTES minutes (default 10), all at once, then
# prints the executions and coverage of each. Builds build-fuzz with clang first.
# Corpora grow in build-fuzz/fuzz/corpus/NAME; crashes are written to build-fuzz/fuzz/crashes/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
seconds=$((minutes * 60))
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFIELDMEND_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"
cd build-fuzz/fuzz
harnesses=(analyze calb scheme pfile settings nifti sidecar fsl_gradients correct calibrate)
pids=()
for h in "${harnesses[@]}"; do
  mkdir -p "corpus/$h" "crashes/$h"
  ASAN_OPTIONS=detect_leaks=1 ./"fuzz_$h" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="crashes/$h/" "corpus/$h" "seeds/$h" >"fuzz_$h.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!harnesses[@]}"; do
  wait "${pids[$i]}" || status=1
done
printf '%-10s %12s %8s %8s %s\n' harness executions cov ft result
for h in "${harnesses[@]}"; do
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "fuzz_$h.log" | awk '{print $2}' | tail -1)
  last=$(grep -E '^#[0-9]+.*cov:' "fuzz_$h.log" | tail -1)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "fuzz_$h.log" && result="FAILED (see build-fuzz/fuzz/fuzz_$h.log)"
  printf '%-10s %12s %8s %8s %s\n' "$h" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $status
