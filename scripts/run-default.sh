#!/usr/bin/env bash
# Builds the program and runs the default experiment: a 64^3 box with 4 blobby materials.
# The NRRD grids land in run/, the meshes and the report in run/out/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target quarvel
mkdir -p run/out
cd run
../build/release/driver/quarvel 64 64 64 4 out
