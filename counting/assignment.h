// Optimal one-to-one assignment (the Hungarian method): which detection
// belongs to which track, so that the matches overlap the most in all.
#ifndef QUILLMOR_COUNTING_ASSIGNMENT_H
#define QUILLMOR_COUNTING_ASSIGNMENT_H

#include <vector>

namespace counting {

// Reusable working memory of assignMinCost, so a tracker that calls it every
// frame allocates nothing once its sizes have been seen.
struct AssignmentBuffers {
  std::vector<double> u, v, minv, transposed;
  std::vector<int> p, way, rowOf;
  std::vector<char> used;
};

// Minimum-cost assignment for a `rows` x `cols` cost matrix stored row by
// row in `cost`. Every row is matched to a distinct column when rows <= cols,
// every column to a distinct row otherwise. `match` receives, for each row,
// its column or -1. Ties are broken the same way on every run.
void assignMinCost(const std::vector<double>& cost, int rows, int cols, std::vector<int>& match,
                   AssignmentBuffers& buffers);

} // namespace counting

#endif // QUILLMOR_COUNTING_ASSIGNMENT_H
