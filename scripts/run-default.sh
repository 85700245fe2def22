#!/usr/bin/env bash
# Builds both programs and runs the default experiment: a 64^3 box with 4 blobby materials.
# The NRRD grids land in run/, the meshes and the report in run/out/. Afterwards the programs are
# build/release/driver/quarvel and build/release/app/quarvel-mesh.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target quarvel quarvel-mesh
mkdir -p run/out
cd run
../build/release/driver/quarvel 64 64 64 4 out
