// Build-time check of the package boundaries: every quoted #include of a
// source or header must name a header of the file's own package or of a
// package it may see, the packages its CMake call declares in DEPS and, in
// turn, theirs (a test also sees its TEST_LIBS). The graph comes from the
// configure step (include_graph.txt, one line per package, see
// cmake/VekPackage.cmake), the same graph the include views are built from,
// so what passes here is what the compiler is given.
//
// usage: includecheck SOURCE_ROOT GRAPH_FILE
//
// A graph line is target|include prefix|folder|CMake list file|deps|test libs,
// folders relative to SOURCE_ROOT, lists space-separated. A file belongs to
// the package with the longest folder above it. Tests are *_test.cpp and the
// headers whose name starts with "test" (testenv.h, test_server.h): the
// helpers other packages' tests include. Includes resolved beside the file
// ("x.h", "sub/x.h") are checked by the package of the file they reach;
// includes that match no package (system headers in quotes) are left alone.
// Exits 1 and prints one line per undeclared include, 0 when there is none.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Package {
  std::string target, prefix, dir, list_file;
  std::vector<std::string> deps, test_libs;
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (true) {
    std::string::size_type end = s.find(sep, start);
    std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty() || sep == '|') out.push_back(part);
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The target without its "vek_" prefix: the name DEPS use.
std::string Short(const std::string& target) {
  return target.rfind("vek_", 0) == 0 ? target.substr(4) : target;
}

bool StartsWithPath(const std::string& path, const std::string& folder) {
  if (folder.empty()) return true;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

bool IsTestFile(const fs::path& file) {
  std::string name = file.filename().string();
  if (name.size() > 9 && name.compare(name.size() - 9, 9, "_test.cpp") == 0) return true;
  return name.rfind("test", 0) == 0 && file.extension() == ".h";
}

class Graph {
 public:
  std::map<std::string, Package> packages;  // by target

  // The packages visible from pkg's code, or from its tests.
  std::set<std::string> Visible(const Package& pkg, bool test) const {
    std::set<std::string> seen{pkg.target};
    std::vector<std::string> todo = pkg.deps;
    if (test) todo.insert(todo.end(), pkg.test_libs.begin(), pkg.test_libs.end());
    while (!todo.empty()) {
      std::string t = todo.back();
      todo.pop_back();
      auto it = packages.find(t);
      if (it == packages.end() || !seen.insert(t).second) continue;  // an outside library
      todo.insert(todo.end(), it->second.deps.begin(), it->second.deps.end());
    }
    return seen;
  }

  // The package whose folder holds path (relative to the root), if any.
  const Package* OwnerOfFile(const std::string& path) const {
    const Package* best = nullptr;
    for (const auto& [t, p] : packages) {
      if (StartsWithPath(path, p.dir) && (!best || p.dir.size() > best->dir.size())) best = &p;
    }
    return best;
  }

  // The package an include path such as "modules/stream/module.h" names.
  const Package* OwnerOfInclude(const std::string& inc) const {
    const Package* best = nullptr;
    for (const auto& [t, p] : packages) {
      if (StartsWithPath(inc, p.prefix) && (!best || p.prefix.size() > best->prefix.size())) best = &p;
    }
    return best;
  }
};

bool ReadGraph(const std::string& file, Graph& graph) {
  std::ifstream in(file);
  if (!in) {
    std::cerr << "includecheck: cannot read " << file << "\n";
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty()) continue;
    std::vector<std::string> f = Split(line, '|');
    if (f.size() != 6) {
      std::cerr << file << ":" << n << ": expected 6 fields separated by '|'\n";
      return false;
    }
    Package p{f[0], f[1], f[2], f[3], Split(f[4], ' '), Split(f[5], ' ')};
    graph.packages[p.target] = p;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: includecheck SOURCE_ROOT GRAPH_FILE\n";
    return 2;
  }
  fs::path root = fs::weakly_canonical(argv[1]);
  Graph graph;
  if (!ReadGraph(argv[2], graph)) return 2;

  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<std::string> problems;
  std::set<std::string> files_seen;
  for (const auto& [target, pkg] : graph.packages) {
    fs::path dir = root / pkg.dir;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::string ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cpp") continue;
      std::string rel = entry.path().lexically_relative(root).generic_string();
      const Package* owner = graph.OwnerOfFile(rel);
      if (owner != &pkg || !files_seen.insert(rel).second) continue;
      bool test = IsTestFile(entry.path());
      std::set<std::string> visible = graph.Visible(pkg, test);
      std::ifstream in(entry.path());
      std::string line;
      int n = 0;
      while (std::getline(in, line)) {
        ++n;
        std::smatch m;
        if (!std::regex_search(line, m, kInclude)) continue;
        std::string inc = m[1];
        const Package* named = nullptr;
        fs::path beside = entry.path().parent_path() / inc;
        if (fs::exists(beside)) {
          named = graph.OwnerOfFile(fs::weakly_canonical(beside).lexically_relative(root).generic_string());
        } else {
          named = graph.OwnerOfInclude(inc);
        }
        if (!named || visible.count(named->target)) continue;
        std::ostringstream msg;
        msg << rel << ":" << n << ": #include \"" << inc << "\" is a header of package "
            << Short(named->target) << " (" << named->dir << "), which "
            << (test ? "the tests of " + Short(pkg.target) + " do" : Short(pkg.target) + " does")
            << " not declare: add " << Short(named->target)
            << " to DEPS in " << pkg.list_file;
        if (test) msg << " (or vek_" << Short(named->target) << " to TEST_LIBS, for its tests only)";
        problems.push_back(msg.str());
      }
    }
  }
  std::sort(problems.begin(), problems.end());
  for (const auto& p : problems) std::cout << p << "\n";
  if (!problems.empty()) {
    std::cout << problems.size() << " include(s) of undeclared packages\n";
    return 1;
  }
  std::cout << "includecheck: " << files_seen.size() << " files of " << graph.packages.size()
            << " packages include only declared packages\n";
  return 0;
}
