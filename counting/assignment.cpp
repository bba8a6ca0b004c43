#include "assignment.h"

#include <limits>

namespace counting {
namespace {

// Shortest augmenting paths with row and column potentials, for n <= m;
// fills rowOf[r] with the column of row r (all rows are matched).
void solve(const double* cost, int n, int m, AssignmentBuffers& b) {
  const double inf = std::numeric_limits<double>::infinity();
  // 1-based, column 0 is the free start of each augmenting path.
  b.u.assign(n + 1, 0.0);
  b.v.assign(m + 1, 0.0);
  b.p.assign(m + 1, 0);
  b.way.assign(m + 1, 0);
  for (int i = 1; i <= n; ++i) {
    b.p[0] = i;
    int j0 = 0;
    b.minv.assign(m + 1, inf);
    b.used.assign(m + 1, 0);
    do {
      b.used[j0] = 1;
      const int i0 = b.p[j0];
      double delta = inf;
      int j1 = 0;
      for (int j = 1; j <= m; ++j) {
        if (b.used[j])
          continue;
        const double cur = cost[(i0 - 1) * m + (j - 1)] - b.u[i0] - b.v[j];
        if (cur < b.minv[j]) {
          b.minv[j] = cur;
          b.way[j] = j0;
        }
        if (b.minv[j] < delta) {
          delta = b.minv[j];
          j1 = j;
        }
      }
      for (int j = 0; j <= m; ++j) {
        if (b.used[j]) {
          b.u[b.p[j]] += delta;
          b.v[j] -= delta;
        } else {
          b.minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (b.p[j0] != 0);
    do {
      const int j1 = b.way[j0];
      b.p[j0] = b.p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  b.rowOf.assign(n, -1);
  for (int j = 1; j <= m; ++j)
    if (b.p[j] != 0)
      b.rowOf[b.p[j] - 1] = j - 1;
}

} // namespace

void assignMinCost(const std::vector<double>& cost, int rows, int cols, std::vector<int>& match,
                   AssignmentBuffers& buffers) {
  match.assign(rows, -1);
  if (rows == 0 || cols == 0)
    return;
  if (rows <= cols) {
    solve(cost.data(), rows, cols, buffers);
    for (int r = 0; r < rows; ++r)
      match[r] = buffers.rowOf[r];
    return;
  }
  // More rows than columns: solve the transposed problem, columns as rows.
  buffers.transposed.resize(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      buffers.transposed[static_cast<std::size_t>(c) * rows + r] = cost[static_cast<std::size_t>(r) * cols + c];
  solve(buffers.transposed.data(), cols, rows, buffers);
  for (int c = 0; c < cols; ++c)
    match[buffers.rowOf[c]] = c;
}

} // namespace counting
