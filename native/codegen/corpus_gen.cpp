// Build step of the kernel corpus. Reads a manifest written by CMake and
//  - embeds each corpus text (its files joined in order) as string data for
//    NVRTC (corpus_text.cpp);
//  - for every CPU unit (one kernel file of a CPU-compiled text), scans its
//    preprocessed form for kernels and writes a C++ translation unit that
//    compiles the shared headers and the file after the CPU prelude, plus one
//    CPU entry per kernel;
//  - writes kEmulatedKernelTable from all units, in manifest order.
// Outputs are rewritten only when their content changes, so that an edit of
// one kernel file recompiles one unit.
//
// Manifest lines:
//   text <symbol>                      starts a corpus text
//   file <path>                        next file of the current text
//   unit <path.cu> <path.ii> <out.cpp> CPU unit of the current text
//   include <path.cuh>                 shared header every later unit includes
//   inline <name> <path>               a library source that corpus files include
//                                      as #include "<name>": NVRTC sees no source
//                                      tree, so the embedded text carries it inline
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus_scan.h"

namespace {

using tembrisol::codegen::ScannedKernel;

struct Unit {
  std::string source;
  std::string preprocessed;
  std::string output;
  std::vector<std::string> includes;
};

struct Text {
  std::string symbol;
  std::vector<std::string> files;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_if_changed(const std::string& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream old;
    old << in.rdbuf();
    if (old.str() == content) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The text as a raw string literal, split into pieces that stay below
// compiler limits and never contain the delimiter.
std::string raw_literal(const std::string& text) {
  const std::string delimiter = "tembrisol_corpus";
  if (text.find(")" + delimiter + "\"") != std::string::npos) {
    throw std::runtime_error("corpus text contains the raw string delimiter");
  }
  std::string out;
  constexpr std::size_t kPiece = 16000;
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    out += "R\"" + delimiter + "(" + text.substr(at, kPiece) + ")" + delimiter + "\"\n";
  }
  if (out.empty()) out = "\"\"\n";
  return out;
}

std::string entry_name(const std::string& kernel) { return "entry_" + kernel; }

// A corpus file as NVRTC gets it: each line `#include "<name>"` replaced by the
// listed file. Any other quoted include would fail in NVRTC, so it fails here.
std::string embedded_file(const std::string& path, const std::map<std::string, std::string>& inlined) {
  std::istringstream in(read_file(path));
  std::string out, line;
  while (std::getline(in, line)) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at != std::string::npos && line.compare(at, 8, "#include") == 0) {
      const std::size_t open = line.find('"', at + 8);
      if (open != std::string::npos) {
        const std::size_t close = line.find('"', open + 1);
        const std::string name = line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        const auto found = inlined.find(name);
        if (close == std::string::npos || found == inlined.end()) {
          throw std::runtime_error(path + " includes \"" + name + "\", which is not listed for inlining");
        }
        std::string content = read_file(found->second);
        if (!content.empty() && content.back() != '\n') content += '\n';
        out += content;
        continue;
      }
    }
    out += line + '\n';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: corpus_gen <manifest> <output folder>\n";
    return 2;
  }
  try {
    const std::string out_dir = argv[2];
    std::vector<Text> texts;
    std::vector<Unit> units;
    std::vector<std::string> includes;
    std::map<std::string, std::string> inlined;
    std::string prelude = "backend/cpu/cuda_prelude.h";
    std::istringstream manifest(read_file(argv[1]));
    std::string line;
    while (std::getline(manifest, line)) {
      std::istringstream fields(line);
      std::string kind;
      fields >> kind;
      if (kind.empty()) continue;
      if (kind == "text") {
        Text text;
        fields >> text.symbol;
        texts.push_back(text);
      } else if (kind == "file") {
        std::string path;
        fields >> path;
        if (texts.empty()) throw std::runtime_error("manifest: file before text");
        texts.back().files.push_back(path);
      } else if (kind == "include") {
        std::string path;
        fields >> path;
        includes.push_back(path);
      } else if (kind == "inline") {
        std::string name, path;
        fields >> name >> path;
        inlined[name] = path;
      } else if (kind == "unit") {
        Unit unit;
        fields >> unit.source >> unit.preprocessed >> unit.output;
        unit.includes = includes;
        units.push_back(unit);
      } else {
        throw std::runtime_error("manifest: unknown line " + line);
      }
    }

    // Embedded texts: two blank lines, then the files in order.
    std::string embedded =
        "// Generated by corpus_gen from native/src/kernels: the corpus texts handed\n"
        "// to NVRTC. Do not edit.\n"
        "#include \"kernels/corpus_text.h\"\n\nnamespace tembrisol::v2 {\n\n";
    for (const Text& text : texts) {
      std::string body = "\n\n";
      for (const std::string& file : text.files) {
        body += embedded_file(file, inlined);
      }
      embedded += "const char " + text.symbol + "[] =\n" + raw_literal(body) + ";\n\n";
    }
    embedded += "}  // namespace tembrisol::v2\n";
    write_if_changed(out_dir + "/corpus_text.cpp", embedded);

    // CPU units and the table.
    std::vector<std::pair<std::string, bool>> rows;
    std::set<std::string> seen;
    for (const Unit& unit : units) {
      const std::vector<ScannedKernel> kernels =
          tembrisol::codegen::scan_corpus_unit(read_file(unit.preprocessed));
      std::string tu =
          "// Generated by corpus_gen: " + unit.source +
          " compiled for the CPU backend. Do not edit.\n"
          "#include \"" + prelude + "\"\n"
          "#include \"backend/cpu/kernel_entry.h\"\n\n"
          "namespace tembrisol::v2::corpus {\n";
      for (const std::string& include : unit.includes) tu += "#include \"" + include + "\"\n";
      tu += "#include \"" + unit.source + "\"\n}  // namespace tembrisol::v2::corpus\n\n"
            "namespace tembrisol::v2::corpus_entries {\n";
      for (const ScannedKernel& kernel : kernels) {
        if (!seen.insert(kernel.name).second) {
          throw std::runtime_error("kernel " + kernel.name + " is defined twice in the corpus");
        }
        tu += "void " + entry_name(kernel.name) + "(void** args) { ::tembrisol::v2::invoke_kernel(&::tembrisol::v2::corpus::" +
              kernel.name + ", args); }\n";
        rows.emplace_back(kernel.name, kernel.needs_fibers);
      }
      tu += "}  // namespace tembrisol::v2::corpus_entries\n";
      write_if_changed(unit.output, tu);
    }

    std::string table =
        "// Generated by corpus_gen: one row per corpus kernel compiled for the CPU,\n"
        "// {name, CPU entry, needs fibers}. Do not edit.\n"
        "#include \"backend/cpu/cpu_launch.h\"\n\nnamespace tembrisol::v2 {\nnamespace corpus_entries {\n";
    for (const auto& row : rows) table += "void " + entry_name(row.first) + "(void** args);\n";
    table += "}  // namespace corpus_entries\n\nconst EmulatedKernelEntry kEmulatedKernelTable[] = {\n";
    for (const auto& row : rows) {
      table += "    {\"" + row.first + "\", &corpus_entries::" + entry_name(row.first) + ", " +
               (row.second ? "1" : "0") + "},\n";
    }
    if (rows.empty()) table += "    {\"\", nullptr, 1},\n";
    table += "};\n\nconst std::size_t kEmulatedKernelTableSize = " + std::to_string(rows.size()) +
             ";\n\n}  // namespace tembrisol::v2\n";
    write_if_changed(out_dir + "/emulated_kernel_table.cpp", table);
  } catch (const std::exception& e) {
    std::cerr << "corpus_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
