/*
 * Refuses a token id outside an embedding table's rows, naming the first such id, before any
 * gather reads its row.
 */
#include "kernels/embedding_tokens.h"

#include <stdexcept>
#include <string>

namespace tembrisol::v2 {

void check_embedding_token(std::int64_t token, std::uint64_t table_rows) {
  if (token < 0 || static_cast<std::uint64_t>(token) >= table_rows) {
    throw std::runtime_error("native Qwen embedding token is out of range: " + std::to_string(token));
  }
}

void check_embedding_tokens(const std::uint32_t* tokens, std::size_t count, std::uint64_t table_rows) {
  // uint32 ids widen to int64 here, so only the upper bound can refuse them.
  for (std::size_t i = 0; i < count; ++i) check_embedding_token(tokens[i], table_rows);
}

}  // namespace tembrisol::v2
