// Token ids checked against the rows of an embedding table before a gather.
// The embedding kernels read the row of whatever id they are given, so every
// launcher (a device-resident table as much as rows staged from a host table)
// checks the ids on the host first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tembrisol::v2 {

// Throws "native Qwen embedding token is out of range: <id>" for the first id
// that is negative or not below `table_rows`.
void check_embedding_token(std::int64_t token, std::uint64_t table_rows);
void check_embedding_tokens(const std::uint32_t* tokens, std::size_t count, std::uint64_t table_rows);

}  // namespace tembrisol::v2
