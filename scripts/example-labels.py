#!/usr/bin/env python3
# Writes a small label volume to mesh with quarvel-mesh: 40 x 40 x 30 voxels of 0.5 x 0.5 x 0.8 mm
# as raw NRRD, with a background (label 0), a tissue slab (label 1), a box on it (label 2) and a
# ball inside the box (label 3). Standard library only.
# Usage: python3 scripts/example-labels.py labels.nrrd
import sys

NX, NY, NZ = 40, 40, 30
SPACING = (0.5, 0.5, 0.8)


def label(i, j, k):
    if (i - 19.5) ** 2 + (j - 19.5) ** 2 + ((k - 17.5) * 1.6) ** 2 < 8.0 ** 2:
        return 3
    if 6 <= i < 34 and 6 <= j < 34 and 10 <= k < 26:
        return 2
    if k < 10:
        return 1
    return 0


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "labels.nrrd"
    data = bytes(label(i, j, k) for k in range(NZ) for j in range(NY) for i in range(NX))
    header = (
        "NRRD0004\n"
        "type: uchar\n"
        "dimension: 3\n"
        f"sizes: {NX} {NY} {NZ}\n"
        "space: left-posterior-superior\n"
        f"space directions: ({SPACING[0]},0,0) (0,{SPACING[1]},0) (0,0,{SPACING[2]})\n"
        "space origin: (-10,-10,0)\n"
        "encoding: raw\n\n"
    )
    with open(path, "wb") as out:
        out.write(header.encode("ascii") + data)


if __name__ == "__main__":
    main()
