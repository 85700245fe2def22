#!/usr/bin/env bash
# Installs the Debian packages that the build, the programs and the tests need and that are
# missing, when run as root; the one list of them, with what each is for. scripts/test.sh and
# scripts/run-default.sh call it first.
#
#   bash scripts/install-packages.sh [--dry-run]
#
# --dry-run prints what is missing and the apt-get commands that would run, and changes nothing.
# QUARVEL_ASSUME_MISSING="pkg pkg..." treats those packages as not installed, so that the steps a
# fresh machine takes can be rehearsed on one that has them (with --dry-run, nothing is touched).
# Exits 1 when a package the build needs is still missing afterwards; a missing optional package
# only skips the tests that need it.
set -euo pipefail

# package | required (the build and the programs) or optional (tests, benchmarks, the module) | what for
packages=(
  "cmake|required|the build (CMake 3.20 or later)"
  "g++|required|the C++17 compiler (and gcc, which the HDF5 check of the build uses)"
  "libcli11-dev|required|the option parser of quarvel-mesh (header-only)"
  "libtbb-dev|required|oneTBB, the threads of quarvel-mesh"
  "libteem-dev|required|the NRRD reader"
  "libnifti2-dev|required|the NIfTI reader"
  "zlib1g-dev|required|compressed NRRD and NIfTI data"
  "libbz2-dev|required|bzip2-compressed NRRD data"
  "libhdf5-dev|required|the .h5 files of the XDMF format"
  "python3|required|scripts/example-labels.py, the example label volume"
  "libgtest-dev|optional|the tests"
  "libbenchmark-dev|optional|the benchmark programs"
  "teem-apps|optional|teem-unu, which the tests use to read NRRD grids back"
  "python3-numpy|optional|the tests' readers and checks under /usr/bin/python3"
  "python3-vtk9|optional|the tests read .vtu files back with VTK"
  "python3-meshio|optional|the tests read every mesh format back with meshio"
  "python3-h5py|optional|meshio's XDMF reader (the .h5 files)"
  "gmsh|optional|the tests read .msh files back with Gmsh"
  "python3-dolfinx|optional|the test that solves on the XDMF files with dolfinx"
  "calculix-ccx|optional|the test that solves on the .inp files with CalculiX"
  "pybind11-dev|optional|the Python module quarvel (its C++ binding)"
  "python3-pybind11|optional|the Python module quarvel (its build)"
  "python3-setuptools|optional|the Python module quarvel (its build)"
  "python3-dev|optional|the Python module quarvel (Python.h)"
  "python3-venv|optional|the README's install line of the Python module (a virtual environment)"
  "python3-pytest|optional|the Python module's tests"
)

dry_run=false
if [ "${1:-}" = "--dry-run" ]; then dry_run=true; fi
assumed_missing=" ${QUARVEL_ASSUME_MISSING:-} "

installed() {
  case "$assumed_missing" in *" $1 "*) return 1 ;; esac
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing_required=()
missing_optional=()
for entry in "${packages[@]}"; do
  IFS='|' read -r package kind purpose <<<"$entry"
  installed "$package" && continue
  if [ "$kind" = required ]; then missing_required+=("$package"); else missing_optional+=("$package"); fi
done
missing=("${missing_required[@]}" "${missing_optional[@]}")
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

install() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null 2>&1
}

if $dry_run; then
  echo "missing: ${missing[*]}"
  echo "would run: apt-get update -qq"
  [ "${#missing_required[@]}" -gt 0 ] && echo "would run: apt-get install -y -qq --no-install-recommends ${missing_required[*]}"
  [ "${#missing_optional[@]}" -gt 0 ] && echo "would run: apt-get install -y -qq --no-install-recommends ${missing_optional[*]}"
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "note: not installed: ${missing[*]}; run this script as root to install them"
else
  echo "installing: ${missing[*]}"
  apt-get update -qq >/dev/null 2>&1 || echo "note: apt-get update failed"
  [ "${#missing_required[@]}" -gt 0 ] && { install "${missing_required[@]}" || echo "note: apt-get could not install ${missing_required[*]}"; }
  # The optional ones one by one when they cannot all come at once, so that one unavailable
  # package does not keep the others out.
  if [ "${#missing_optional[@]}" -gt 0 ] && ! install "${missing_optional[@]}"; then
    for package in "${missing_optional[@]}"; do
      install "$package" || echo "note: $package could not be installed; the tests that need it are skipped"
    done
  fi
fi

still=()
for package in "${missing_required[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || still+=("$package")
done
if [ "${#still[@]}" -gt 0 ]; then
  echo "error: the build needs ${still[*]}, which are not installed" >&2
  exit 1
fi
