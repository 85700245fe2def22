#!/usr/bin/env bash
# Builds and runs every test twice: Release (the flags users get) and Debug with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The label-volume readers build against teem, the NIfTI C library, zlib and bzip2 (Debian
# development packages), installed here when missing and the script runs as root.
missing=()
for package in libteem-dev libnifti2-dev zlib1g-dev libbz2-dev; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" = 0 ]; then
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}") >/dev/null 2>&1 \
    || echo "note: could not install ${missing[*]}; the build needs them"
fi

# teem's unu (installed as teem-unu by Debian) reads the NRRD files back in the sizing tests.
if ! command -v unu >/dev/null 2>&1 && ! command -v teem-unu >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq teem-apps) >/dev/null 2>&1 \
      || echo "note: teem-apps could not be installed; the NRRD read-back tests will be skipped"
  else
    echo "note: unu (Debian package teem-apps) is not installed; the NRRD read-back tests will be skipped"
  fi
fi

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUARVEL_BUILD_BENCHMARKS=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=ON -DQUARVEL_BUILD_BENCHMARKS=OFF
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
