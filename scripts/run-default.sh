#!/usr/bin/env bash
# Installs what is missing (scripts/install-packages.sh, as scripts/test.sh does), builds both
# programs and runs the default experiment: a 64^3 box with 4 blobby materials. The NRRD grids land
# in run/, the meshes and the report in run/out/. Then meshes the example label volume of
# scripts/example-labels.py with quarvel-mesh into run/labels.vtu and prints its summary.
# Afterwards the programs are build/release/driver/quarvel and build/release/app/quarvel-mesh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target quarvel quarvel-mesh
mkdir -p run/out
cd run
../build/release/driver/quarvel 64 64 64 4 out
echo "experiment written to run/out"
python3 ../scripts/example-labels.py labels.nrrd
../build/release/app/quarvel-mesh --quiet labels.nrrd labels.vtu
echo "example label volume run/labels.nrrd meshed into run/labels.vtu"
