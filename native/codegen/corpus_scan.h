// Build-time analysis of the kernel corpus: finds the kernels a preprocessed
// corpus translation unit defines and whether each needs fibers on the CPU.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace tembrisol::codegen {

struct ScannedKernel {
  std::string name;
  bool needs_fibers = true;
};

// Identifiers whose use makes a function synchronise its threads: barriers,
// shuffles, votes, the block reductions and the block sort.
const std::set<std::string>& sync_primitives();

// Scans preprocessed corpus text. Kernels are the definitions marked
// __global__, in order. A function needs fibers when its body (or its
// declaration) names a sync primitive or another function, record or member
// function that does; names are matched as identifiers, so overloads and
// unrelated uses of a name only ever add fibers. Throws std::runtime_error on
// text it cannot follow (unbalanced braces).
std::vector<ScannedKernel> scan_corpus_unit(const std::string& preprocessed);

}  // namespace tembrisol::codegen
