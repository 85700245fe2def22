// The stencil and interface-triangle tables of the conforming mesher, defined once.
#include "mesher/StencilTables.h"

// Each corner Vi has six rows, one per (edge, face) pair meeting at Vi; consecutive rows alternate
// between (Q, C, T, V) and (V, C, T, Q) so every row stays positively oriented.
const int STENCIL_TETS[kStencilRowCount][4] = {
    {14, 4, 12, 0}, {0, 4, 13, 14}, {14, 5, 13, 0}, {0, 6, 12, 14}, {14, 6, 11, 0}, {0, 5, 11, 14},
    {1, 8, 10, 14}, {14, 8, 12, 1}, {1, 4, 12, 14}, {14, 7, 10, 1}, {1, 7, 13, 14}, {14, 4, 13, 1},
    {2, 7, 10, 14}, {14, 7, 13, 2}, {2, 5, 13, 14}, {14, 9, 10, 2}, {2, 9, 11, 14}, {14, 5, 11, 2},
    {3, 9, 10, 14}, {14, 9, 11, 3}, {3, 6, 11, 14}, {14, 8, 10, 3}, {3, 8, 12, 14}, {14, 6, 12, 3},
};

const int STENCIL_LABELS[kStencilRowCount] = {
    0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3,
};

// Cut 4 (edge 0-1) lies on faces 3 and 2, cut 5 (0-2) on 3 and 1, cut 6 (0-3) on 2 and 1,
// cut 7 (1-2) on 3 and 0, cut 8 (1-3) on 2 and 0, cut 9 (2-3) on 1 and 0.
const int CUT_TRIPLE_PAIRS[kCutTriplePairCount][2] = {
    {4, 13}, {4, 12}, {5, 13}, {5, 11}, {6, 12}, {6, 11}, {7, 13}, {7, 10}, {8, 12}, {8, 10}, {9, 11}, {9, 10},
};
