#include "corpus_scan.h"

#include <cctype>
#include <map>
#include <stdexcept>

namespace tembrisol::codegen {
namespace {

struct Token {
  enum Kind { identifier, punct, literal } kind;
  std::string text;
};

std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  bool line_start = true;
  while (i < n) {
    const char c = s[i];
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (line_start && c == '#') {  // pragmas and line markers left by the preprocessor
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    line_start = false;
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const std::size_t end = s.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < n && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({Token::identifier, s.substr(i, j - i)});
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < n && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.' || s[j] == '\'' ||
                       ((s[j] == '+' || s[j] == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E' ||
                                                          s[j - 1] == 'p' || s[j - 1] == 'P')))) {
        ++j;
      }
      out.push_back({Token::literal, s.substr(i, j - i)});
      i = j;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < n && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      out.push_back({Token::literal, s.substr(i, j + 1 - i)});
      i = j + 1;
      continue;
    }
    out.push_back({Token::punct, std::string(1, c)});
    ++i;
  }
  return out;
}

// A function, record or member function with the identifiers it names.
struct Entity {
  std::string name;
  bool kernel = false;
  std::set<std::string> names;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  std::vector<Entity> run() {
    parse_scope(false, nullptr);
    if (pos_ != t_.size()) throw std::runtime_error("corpus scan: unbalanced '}'");
    return std::move(entities_);
  }

 private:
  bool is(std::size_t i, const char* text) const { return i < t_.size() && t_[i].text == text; }

  // Skips a balanced group starting at an opening bracket; collects the
  // identifiers inside into `names` when given. Returns the index after it.
  std::size_t skip_group(std::size_t i, std::set<std::string>* names) {
    const std::string open = t_[i].text;
    const std::string close = open == "{" ? "}" : open == "(" ? ")" : "]";
    int depth = 0;
    for (; i < t_.size(); ++i) {
      const Token& tok = t_[i];
      if (tok.kind == Token::punct) {
        if (tok.text == open) ++depth;
        if (tok.text == close && --depth == 0) return i + 1;
      } else if (tok.kind == Token::identifier && names != nullptr) {
        names->insert(tok.text);
      }
    }
    throw std::runtime_error("corpus scan: unbalanced '" + open + "'");
  }

  // Declarations of a namespace, linkage block or record body, up to the
  // closing brace (or the end at top level). `record` collects every name of
  // the body into it as well.
  void parse_scope(bool inside_braces, Entity* record) {
    std::vector<std::size_t> decl;  // token indices of the current declaration
    while (pos_ < t_.size()) {
      const Token& tok = t_[pos_];
      if (tok.kind == Token::punct && tok.text == "}") {
        if (!inside_braces) return;
        ++pos_;
        return;
      }
      if (tok.kind == Token::punct && tok.text == ";") {
        collect(decl, record);
        decl.clear();
        ++pos_;
        continue;
      }
      if (tok.kind == Token::punct && (tok.text == "(" || tok.text == "[")) {
        const std::size_t start = pos_;
        pos_ = skip_group(pos_, nullptr);
        for (std::size_t k = start; k < pos_; ++k) decl.push_back(k);
        continue;
      }
      if (tok.kind == Token::punct && tok.text == "{") {
        open_brace(decl, record);
        decl.clear();
        continue;
      }
      decl.push_back(pos_);
      ++pos_;
    }
    if (inside_braces) throw std::runtime_error("corpus scan: unbalanced '{'");
  }

  void collect(const std::vector<std::size_t>& decl, Entity* record) {
    if (record != nullptr) {
      for (std::size_t k : decl) {
        if (t_[k].kind == Token::identifier) record->names.insert(t_[k].text);
      }
    }
    // A type alias stands for what it names: typedef ... Name; using Name = ...;
    if (decl.empty()) return;
    Entity alias;
    if (t_[decl.front()].text == "typedef") {
      for (std::size_t k : decl) {
        if (t_[k].kind == Token::identifier) alias.name = t_[k].text;
      }
    } else if (t_[decl.front()].text == "using" && decl.size() > 2 &&
               t_[decl[1]].kind == Token::identifier && t_[decl[2]].text == "=") {
      alias.name = t_[decl[1]].text;
    } else {
      return;
    }
    for (std::size_t k : decl) {
      if (t_[k].kind == Token::identifier && t_[k].text != alias.name) alias.names.insert(t_[k].text);
    }
    entities_.push_back(std::move(alias));
  }

  bool decl_has(const std::vector<std::size_t>& decl, const char* text) const {
    for (std::size_t k : decl) {
      if (t_[k].text == text) return true;
    }
    return false;
  }

  void open_brace(const std::vector<std::size_t>& decl, Entity* record) {
    // Namespace or extern "C" block: parse its declarations.
    if (!decl.empty() && (t_[decl.front()].text == "namespace" ||
                          (t_[decl.front()].text == "extern" && decl.size() == 2 &&
                           t_[decl[1]].kind == Token::literal))) {
      ++pos_;
      parse_scope(true, record);
      return;
    }
    // Brace initialiser (= { ... }) or a brace after nothing: data, no code.
    if (decl.empty() || t_[decl.back()].text == "=" || t_[decl.back()].text == "," ||
        t_[decl.back()].kind == Token::literal) {
      pos_ = skip_group(pos_, record != nullptr ? &record->names : nullptr);
      return;
    }
    const bool has_paren = decl_has(decl, "(");
    const bool is_record = decl_has(decl, "struct") || decl_has(decl, "class") ||
                           decl_has(decl, "union") || decl_has(decl, "enum");
    if (is_record && !has_paren) {
      Entity entity;
      for (std::size_t k = 0; k < decl.size(); ++k) {
        const std::string& word = t_[decl[k]].text;
        if ((word == "struct" || word == "class" || word == "union" || word == "enum") &&
            k + 1 < decl.size() && t_[decl[k + 1]].kind == Token::identifier) {
          entity.name = t_[decl[k + 1]].text;
        }
      }
      for (std::size_t k : decl) {
        if (t_[k].kind == Token::identifier) entity.names.insert(t_[k].text);
      }
      ++pos_;
      const std::size_t index = entities_.size();
      entities_.push_back(entity);
      Entity nested = std::move(entities_[index]);
      parse_scope(true, &nested);
      entities_[index] = std::move(nested);
      if (record != nullptr) record->names.insert(entities_[index].names.begin(), entities_[index].names.end());
      return;
    }
    if (has_paren) {
      Entity entity;
      // The parameter list is the last parenthesised group at this level; the
      // name is the identifier right before it.
      std::size_t open = decl.size();
      int depth = 0;
      for (std::size_t k = decl.size(); k-- > 0;) {
        const std::string& word = t_[decl[k]].text;
        if (word == ")") ++depth;
        if (word == "(" && --depth == 0) {
          open = k;
          break;
        }
      }
      // Trailing qualifiers after the list (const, noexcept) are not groups;
      // a trailing group such as noexcept(...) would be taken instead, which
      // only makes the match broader.
      if (open < decl.size() && open > 0 && t_[decl[open - 1]].kind == Token::identifier) {
        entity.name = t_[decl[open - 1]].text;
      }
      entity.kernel = decl_has(decl, "__global__");
      for (std::size_t k : decl) {
        if (t_[k].kind == Token::identifier) entity.names.insert(t_[k].text);
      }
      pos_ = skip_group(pos_, &entity.names);
      if (record != nullptr) record->names.insert(entity.names.begin(), entity.names.end());
      entities_.push_back(std::move(entity));
      return;
    }
    // Anything else with a body (an enum class with a base, a lambda at
    // namespace scope): keep its names for the enclosing record.
    pos_ = skip_group(pos_, record != nullptr ? &record->names : nullptr);
  }

  std::vector<Token> t_;
  std::size_t pos_ = 0;
  std::vector<Entity> entities_;
};

}  // namespace

const std::set<std::string>& sync_primitives() {
  static const std::set<std::string> names = {
      "__syncthreads", "__syncwarp",      "__shfl_sync",      "__shfl_down_sync",
      "__shfl_up_sync", "__shfl_xor_sync", "__ballot_sync",    "__any_sync",
      "__all_sync",     "block_reduce_sum", "block_reduce_max", "BlockRadixSort",
  };
  return names;
}

std::vector<ScannedKernel> scan_corpus_unit(const std::string& preprocessed) {
  std::vector<Entity> entities = Parser(tokenize(preprocessed)).run();
  std::set<std::string> syncing = sync_primitives();
  // Grow the set of synchronising names until nothing changes.
  bool changed = true;
  std::vector<bool> marked(entities.size(), false);
  while (changed) {
    changed = false;
    for (std::size_t i = 0; i < entities.size(); ++i) {
      if (marked[i]) continue;
      for (const std::string& name : entities[i].names) {
        if (syncing.count(name) != 0 && name != entities[i].name) {
          marked[i] = true;
          break;
        }
      }
      if (marked[i]) {
        changed = true;
        if (!entities[i].name.empty()) syncing.insert(entities[i].name);
      }
    }
  }
  std::vector<ScannedKernel> kernels;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (!entities[i].kernel) continue;
    if (entities[i].name.empty()) throw std::runtime_error("corpus scan: a kernel without a name");
    kernels.push_back(ScannedKernel{entities[i].name, marked[i]});
  }
  return kernels;
}

}  // namespace tembrisol::codegen
