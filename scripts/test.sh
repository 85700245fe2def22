#!/usr/bin/env bash
# Builds and runs every test twice: Release (the flags users get) and Debug with
# AddressSanitizer and UndefinedBehaviorSanitizer. Installs what the build and the tests need
# first (scripts/install-packages.sh), where it runs as root and a package is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The Debian packages of the build and the tests, where missing (as root; the list and what
# each is for are in scripts/install-packages.sh).
bash scripts/install-packages.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUARVEL_BUILD_BENCHMARKS=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

# The Python module's tests, on the module as built, under Debian's python3 (with numpy, meshio
# and VTK); the sanitizer build has no module to test.
if ! /usr/bin/python3 -c "import pytest" 2>/dev/null; then
  echo "note: pytest is not installed (python3-pytest): the Python module's tests are skipped"
elif [ ! -d build/release/python/quarvel ]; then
  echo "note: the Python module is not built (pybind11-dev, python3-pybind11): its tests are skipped"
else
  # A module that is built but does not import fails here, rather than skipping its tests.
  PYTHONPATH="$PWD/build/release/python" /usr/bin/python3 -c "import quarvel"
  PYTHONPATH="$PWD/build/release/python" QUARVEL_MESH="$PWD/build/release/app/quarvel-mesh" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
fi

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=ON -DQUARVEL_BUILD_BENCHMARKS=OFF
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
