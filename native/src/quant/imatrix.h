// Reader of legacy binary importance-matrix files: one f32 importance value
// per input column (per column and expert for stacked experts) and tensor.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tembrisol::v2 {

// Tensor name to its importance values; negative and NaN values are 0.
using ImportanceMatrix = std::map<std::string, std::vector<float>>;

// Loads the whole file; throws std::runtime_error on any fault and returns
// nothing partial.
ImportanceMatrix read_imatrix_dat(const std::string& path);

void free_importance_matrix(ImportanceMatrix& matrix);

}  // namespace tembrisol::v2
