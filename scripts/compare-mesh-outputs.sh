#!/usr/bin/env bash
# Builds a given git revision (once, kept under build/) and the working tree (in a temporary
# folder), runs quarvel-mesh with both on the README's example volume, --blobby 64 64 64 4 and
# --blobby 128 128 128 8, at 1, 4 and every thread, and compares the files they write byte for
# byte, and the summaries and JSON reports without their times.
# Usage: scripts/compare-mesh-outputs.sh REV [JOBS]
# Exit status 0 when every file of every case is identical, 1 when one differs, 2 on a build error.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

# shellcheck source=scripts/compare-builds.sh
source "$repo/scripts/compare-builds.sh"
startComparison quarvel-compare-mesh "$@"
all=$(nproc)

buildBoth "$rev" quarvel-mesh compare-mesh-reference

python3 scripts/example-labels.py "$scratch/labels.nrrd" >/dev/null
cases=("$scratch/labels.nrrd" "--blobby 64 64 64 4" "--blobby 128 128 128 8")

status=0
for c in "${cases[@]}"; do
  for threads in 1 4 "$all"; do
    tag=$(echo "$c-$threads" | tr -c 'a-zA-Z0-9\n' '_')
    for side in reference current; do
      run="$scratch/run-$side-$tag"
      mkdir -p "$run"
      exe=$([ "$side" = reference ] && echo "$referenceProgram" || echo "$currentProgram")
      start=$(date +%s.%N)
      # shellcheck disable=SC2086
      (cd "$run" && "$exe" --threads "$threads" --quiet --report run.json --surfaces surfaces $c mesh.msh \
        >stdout.txt 2>stderr.txt && "$exe" --threads "$threads" --quiet $c mesh.vtu >/dev/null 2>&1) ||
        echo "  $side run of '$c' at $threads threads ended with status $?"
      end=$(date +%s.%N)
      printf '  %-9s %-28s %3s threads %6.2f s\n' "$side" "$(basename -- "$c")" "$threads" "$(echo "$end - $start" | bc)"
    done
    ref="$scratch/run-reference-$tag"
    cur="$scratch/run-current-$tag"
    files=$(cd "$ref" && find . -type f ! -name stderr.txt | sort)
    for f in $files; do
      if [[ $f == *.json ]]; then
        # Times differ from run to run; every other figure must match.
        if cmp -s <(grep -v 'seconds\|"time' "$ref/$f") <(grep -v 'seconds\|"time' "$cur/$f"); then continue; fi
      elif [[ $f == ./stdout.txt ]]; then
        # The summary, without its stage times.
        if cmp -s <(grep -v ' s$' "$ref/$f") <(grep -v ' s$' "$cur/$f"); then continue; fi
      elif cmp -s "$ref/$f" "$cur/$f"; then
        continue
      fi
      echo "  DIFFERENT: '$c' at $threads threads: $f"
      status=1
    done
  done
done

if [ $status -eq 0 ]; then
  echo "IDENTICAL: every quarvel-mesh file matches $(git -C "$repo" rev-parse --short "$rev")"
else
  echo "MISMATCH against $(git -C "$repo" rev-parse --short "$rev")"
fi
exit $status
