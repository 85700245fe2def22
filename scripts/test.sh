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

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=ON -DQUARVEL_BUILD_BENCHMARKS=OFF
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
