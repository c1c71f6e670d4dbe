// Random valid JSON texts for the structured-output tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace tembrisol::v2::test_support {

// Random valid JSON: integers and letter strings only, so that every byte a
// mutation can expose is judged the same way by the reader and by the
// recognizer (which checks number and escape shapes less strictly).
class JsonTextGenerator {
 public:
  explicit JsonTextGenerator(uint32_t seed) : rng_(seed) {}

  std::string document(int shape) {
    std::string out;
    space(out);
    value(out, 0, shape);
    space(out);
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void space(std::string& out) {
    static const char kSpace[] = {' ', '\t', '\n', '\r'};
    while (pick(4) == 0) out += kSpace[pick(4)];
  }

  void string(std::string& out) {
    static const std::string kLetters = "abcdghijk <>/";
    out += '"';
    for (int n = pick(5); n > 0; --n) out += kLetters[pick(static_cast<int>(kLetters.size()))];
    out += '"';
  }

  void value(std::string& out, int depth, int shape) {
    int choice = shape == 1 ? 0 : shape == 2 ? 1 : pick(depth > 4 ? 5 : 7) + 2;
    if (choice >= 7) choice -= 7;  // containers again while shallow
    switch (choice) {
      case 0: {
        out += '[';
        space(out);
        for (int n = pick(4), i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          value(out, depth + 1, 0);
          space(out);
        }
        out += ']';
        break;
      }
      case 1: {
        out += '{';
        space(out);
        for (int n = pick(4), i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          string(out);
          space(out);
          out += ':';
          space(out);
          value(out, depth + 1, 0);
          space(out);
        }
        out += '}';
        break;
      }
      case 2:
        string(out);
        break;
      case 3:
        out += std::to_string(pick(100000));
        break;
      case 4:
        out += pick(2) ? "true" : "false";
        break;
      case 5:
        out += "null";
        break;
      default:
        out += "[]";
        break;
    }
  }

  std::mt19937 rng_;
};

}  // namespace tembrisol::v2::test_support
