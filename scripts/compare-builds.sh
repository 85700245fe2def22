# Sourced by the comparison scripts: reads their arguments, builds a git revision (once, kept under
# build/) and the working tree (in a scratch folder), and finds one program in each.
# startComparison SCRATCH_PREFIX "$@" sets rev and jobs from the arguments REV [JOBS] and makes
# scratch, removed at exit; buildBoth REV PROGRAM REFERENCE_PREFIX then sets referenceProgram and
# currentProgram, and exits with status 2 on a build error. Both read repo.

startComparison() {  # scratch folder prefix, then the script's arguments
  local prefix=$1
  shift
  if [ $# -lt 1 ]; then
    echo "usage: $0 REV [JOBS]" >&2
    exit 2
  fi
  rev=$(git -C "$repo" rev-parse --verify "$1^{commit}")
  jobs=${2:-6}
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/$prefix-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
}

buildOne() {  # source folder, build folder, target
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCHMARKS=OFF \
    -DQUARVEL_BUILD_PYTHON=OFF >"$2.log" 2>&1 && cmake --build "$2" -j "$jobs" --target "$3" >>"$2.log" 2>&1 || {
    echo "build of $1 failed; see the log:" >&2
    tail -20 "$2.log" >&2
    exit 2
  }
}

buildBoth() {  # revision, program, folder name prefix of the kept reference
  # The reference is REV exported from git, built once and kept under build/ for later runs; the
  # working tree is copied as it stands, uncommitted changes included, without its build folders.
  local reference="$repo/build/$3-$(git -C "$repo" rev-parse --short "$1")"
  if [ ! -f "$reference/built" ]; then
    echo "building the reference $(git -C "$repo" rev-parse --short "$1")..."
    rm -rf "$reference"
    mkdir -p "$reference/src"
    git -C "$repo" archive "$1" | tar -C "$reference/src" -xf -
    buildOne "$reference/src" "$reference/build" "$2"
    touch "$reference/built"
  fi
  mkdir -p "$scratch/current-src"
  tar -C "$repo" --exclude=./build --exclude=./run --exclude=./.git -cf - . | tar -C "$scratch/current-src" -xf -
  echo "building the working tree..."
  buildOne "$scratch/current-src" "$scratch/current-build" "$2"
  referenceProgram=$(find "$reference/build" -type f -name "$2" -perm -u+x | head -1)
  currentProgram=$(find "$scratch/current-build" -type f -name "$2" -perm -u+x | head -1)
}
