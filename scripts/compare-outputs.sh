#!/usr/bin/env bash
# Builds a given git revision (once, kept under build/) and the working tree (in a temporary
# folder), runs the experiment on a few boxes with both, and compares every file they write byte
# for byte, and their console output.
# Wall times are left out: experiment.info and the "mesh time" line of the .info summaries.
# Usage: scripts/compare-outputs.sh REV [JOBS]
# Exit status 0 when every file of every case is identical, 1 when one differs, 2 on a build error.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

# shellcheck source=scripts/compare-builds.sh
source "$repo/scripts/compare-builds.sh"
startComparison quarvel-compare "$@"
cases=("16 16 16 2" "32 32 32 3" "64 64 64 4" "40 24 17 3")

buildBoth "$rev" quarvel compare-reference

status=0
for c in "${cases[@]}"; do
  tag=${c// /_}
  for side in reference current; do
    run="$scratch/run-$side-$tag"
    mkdir -p "$run/out"
    exe=$([ "$side" = reference ] && echo "$referenceProgram" || echo "$currentProgram")
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    (cd "$run" && "$exe" $c out >stdout.txt 2>stderr.txt) || echo "  $side run of '$c' ended with status $?"
    end=$(date +%s.%N)
    printf '  %-9s %-12s %6.2f s\n' "$side" "$c" "$(echo "$end - $start" | bc)"
  done
  ref="$scratch/run-reference-$tag"
  cur="$scratch/run-current-$tag"
  files=$(cd "$ref" && find . -type f ! -name experiment.info ! -name stdout.txt ! -name stderr.txt | sort)
  curFiles=$(cd "$cur" && find . -type f ! -name experiment.info ! -name stdout.txt ! -name stderr.txt | sort)
  if [ "$files" != "$curFiles" ]; then
    echo "  DIFFERENT file sets for '$c':"
    diff <(echo "$files") <(echo "$curFiles") | sed 's/^/    /'
    status=1
  fi
  count=0
  for f in $files; do
    [ -f "$cur/$f" ] || continue
    count=$((count + 1))
    if [[ $f == *.info ]]; then
      # The mesh summaries end with the meshing wall time; every other line must match.
      if cmp -s <(grep -v '^mesh time = ' "$ref/$f") <(grep -v '^mesh time = ' "$cur/$f"); then continue; fi
      echo "  DIFFERENT: '$c' $f"
      status=1
    elif ! cmp -s "$ref/$f" "$cur/$f"; then
      echo "  DIFFERENT: '$c' $f ($(cmp "$ref/$f" "$cur/$f" 2>&1 | head -1))"
      status=1
    fi
  done
  # Console output: the same lines, except the VoxelMesh release lines, which carry addresses.
  for stream in stdout.txt stderr.txt; do
    if ! cmp -s <(grep -v '^Deallocating VoxelMesh!: ' "$ref/$stream") \
                <(grep -v '^Deallocating VoxelMesh!: ' "$cur/$stream"); then
      echo "  DIFFERENT: '$c' $stream"
      status=1
    fi
  done
  echo "  '$c': $count files compared"
done

if [ $status -eq 0 ]; then
  echo "IDENTICAL: every output file matches $(git -C "$repo" rev-parse --short "$rev")"
else
  echo "MISMATCH against $(git -C "$repo" rev-parse --short "$rev")"
fi
exit $status
