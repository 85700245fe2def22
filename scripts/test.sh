#!/usr/bin/env bash
# Builds and runs every test twice: Release (the flags users get) and Debug with
# AddressSanitizer and UndefinedBehaviorSanitizer. Installs what the build and the tests need
# first, where it runs as root and a package is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Debian packages, by what needs them:
#   build: cmake, g++, libcli11-dev (quarvel-mesh's options), libtbb-dev (threads for the sizing
#     field's voxel stages), libteem-dev and libnifti2-dev with
#     zlib1g-dev and libbz2-dev (the label-volume readers), googletest/libgtest-dev and
#     libbenchmark-dev (tests and benchmarks; the build skips them where they are missing);
#   tests that read files back with the programs users open them with: teem-apps (teem-unu, NRRD
#     grids), python3-vtk9 and python3-meshio with python3-numpy (mesh files, run by
#     /usr/bin/python3), gmsh (Gmsh files).
packages=(cmake g++ libcli11-dev libtbb-dev libteem-dev libnifti2-dev zlib1g-dev libbz2-dev libgtest-dev libbenchmark-dev
          teem-apps python3-vtk9 python3-meshio python3-numpy gmsh)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing: ${missing[*]}"
    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}") \
      >/dev/null 2>&1 || echo "note: some of ${missing[*]} could not be installed; tests that need them are skipped"
  else
    echo "note: not installed: ${missing[*]}; tests that need them are skipped (the build needs libcli11-dev, libtbb-dev," \
         "libteem-dev and libnifti2-dev)"
  fi
fi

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
