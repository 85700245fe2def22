#!/usr/bin/env bash
# Builds the libFuzzer targets of the label-volume readers with clang and runs each for SECONDS
# (default 30), starting from a copy of its seed corpus in fuzz/corpus/<target>/. Exits non-zero
# when a target finds a crash, a hang, a memory blow-up or a sanitizer report; the input that
# caused it is kept in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=${JOBS:-$(nproc)}

# clang with libFuzzer and the readers' libraries (Debian packages), installed when root.
needed=()
command -v clang++ >/dev/null 2>&1 || command -v clang++-14 >/dev/null 2>&1 || needed+=(clang-14)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || needed+=(libclang-rt-14-dev)
for package in libteem-dev libnifti2-dev zlib1g-dev libbz2-dev; do
  dpkg -s "$package" >/dev/null 2>&1 || needed+=("$package")
done
if [ ${#needed[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${needed[@]}" >/dev/null
  else
    echo "fuzz.sh: missing Debian packages: ${needed[*]}" >&2
    exit 1
  fi
fi
compiler=$(command -v clang++ || command -v clang++-14)

cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARVEL_BUILD_FUZZERS=ON -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target quarvel_fuzz_nrrd quarvel_fuzz_nifti

mkdir -p build/fuzz/artifacts
# Leaks allocated inside teem itself are not ours to fix (see the file); every other leak counts.
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
status=0
passed=0
failed=0
for target in nrrd nifti; do
  # Work on a copy so that the seeds in the repository stay as they are.
  corpus=$(mktemp -d)
  cp fuzz/corpus/"$target"/* "$corpus"/
  echo "fuzzing $target for $seconds s"
  if ! build/fuzz/fuzz/quarvel_fuzz_"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/"$target"- "$corpus" \
      </dev/null 2>build/fuzz/"$target".log; then
    status=1
    failed=$((failed + 1))
    tail -n 60 build/fuzz/"$target".log >&2
    echo "fuzz.sh: $target failed; see build/fuzz/$target.log and build/fuzz/artifacts/" >&2
  else
    passed=$((passed + 1))
  fi
  grep -E "^(Done|stat::number_of_executed_units)" build/fuzz/"$target".log || true
  rm -rf "$corpus"
done
echo "fuzz: $passed passed, $failed failed"
exit $status
