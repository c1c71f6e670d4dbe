/*
 * Sorts up to 1024 keys into descending order in place, moving each key's value with it and
 * keeping equal keys in their original order. An n above 1024 is cut to 1024, so later entries
 * stay where they are. The work buffers are thread_local, one set per OS thread.
 */
#include "backend/cpu/block_radix_sort.h"

namespace tembrisol::v2 {

void sort_keys_descending_stable(unsigned long long* keys, int* values, unsigned int n) {
  constexpr unsigned int kMax = 1024;
  thread_local unsigned int order[kMax];
  thread_local unsigned int scratch[kMax];
  thread_local unsigned long long sorted_keys[kMax];
  thread_local int sorted_values[kMax];
  if (n > kMax) n = kMax;
  for (unsigned int i = 0; i < n; ++i) order[i] = i;
  // Bottom-up merge sort of positions: stable, so equal keys keep their
  // ascending position order.
  unsigned int* from = order;
  unsigned int* to = scratch;
  for (unsigned int width = 1; width < n; width *= 2) {
    for (unsigned int lo = 0; lo < n; lo += 2 * width) {
      const unsigned int mid = lo + width < n ? lo + width : n;
      const unsigned int hi = lo + 2 * width < n ? lo + 2 * width : n;
      unsigned int a = lo;
      unsigned int b = mid;
      unsigned int out = lo;
      while (a < mid && b < hi) {
        // Take from the right run only when its key is strictly larger.
        if (keys[from[b]] > keys[from[a]]) {
          to[out++] = from[b++];
        } else {
          to[out++] = from[a++];
        }
      }
      while (a < mid) to[out++] = from[a++];
      while (b < hi) to[out++] = from[b++];
    }
    // Swapping after each pass leaves from holding the latest merged order; for keys {5, 7, 5} it
    // ends as {1, 0, 2}, giving keys {7, 5, 5}.
    unsigned int* swap = from;
    from = to;
    to = swap;
  }
  for (unsigned int i = 0; i < n; ++i) {
    sorted_keys[i] = keys[from[i]];
    sorted_values[i] = values[from[i]];
  }
  for (unsigned int i = 0; i < n; ++i) {
    keys[i] = sorted_keys[i];
    values[i] = sorted_values[i];
  }
}

}  // namespace tembrisol::v2
