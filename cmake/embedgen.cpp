// Build-time tool: writes a C++ source holding the given files as a sorted
// table of (path, bytes), so the program ships its views, migrations and public
// files inside the executable.
//
// usage: embedgen OUT.cpp NAME BASE_DIR [--compress] FILE... [--tree DIR PREFIX]
//
// --tree adds every regular file under DIR, found when the tool runs, as
// PREFIX/<path below DIR>: the output of an earlier build step whose file names
// are only known once it has run. A path given twice is an error.
//
// --compress stores beside each text file (script, stylesheet, markup, JSON,
// SVG, plain text) a gzip copy and, when built with libbrotli, a brotli copy,
// each only where it saves at least 5 %, and prints one line with the sizes
// of the text files and of what is sent of them in each encoding.
#include <zlib.h>
#ifdef VEK_HAVE_BROTLI
#include <brotli/encode.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool IsText(const std::string& path) {
  static const char* const kExts[] = {".js", ".mjs", ".css", ".html", ".htm", ".json", ".map",
                                      ".svg", ".txt", ".xml", ".webmanifest"};
  for (const char* ext : kExts) {
    std::string e = ext;
    if (path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

// The gzip stream of `in` at the best compression, without a name or time
// in its header, so builds of the same bytes give the same copy.
bool Gzip(const std::string& in, std::string* out) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->resize(deflateBound(&z, in.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

bool Brotli(const std::string& in, std::string* out) {
#ifdef VEK_HAVE_BROTLI
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  if (n == 0) n = in.size() + 1024;
  out->resize(n);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &n,
                             reinterpret_cast<uint8_t*>(out->data()))) {
    return false;
  }
  out->resize(n);
  return true;
#else
  (void)in;
  (void)out;
  return false;
#endif
}

// A copy is kept when it saves at least a twentieth of the file.
bool Worth(const std::string& copy, const std::string& file) { return copy.size() * 20 < file.size() * 19; }

void WriteBytes(std::ostream& o, const std::string& sym, const std::string& bytes) {
  o << "alignas(16) const unsigned char " << sym << "[] = {";
  for (size_t j = 0; j < bytes.size(); ++j) {
    if (j % 24 == 0) o << "\n";
    o << static_cast<unsigned>(static_cast<unsigned char>(bytes[j])) << ",";
  }
  o << "0};\n";
}

std::string KB(unsigned long long n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(n) / 1000.0);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: embedgen OUT.cpp NAME BASE_DIR [--compress] FILE... [--tree DIR PREFIX]\n";
    return 1;
  }
  std::string out_path = argv[1], name = argv[2], base = argv[3];
  if (!base.empty() && base.back() != '/') base += '/';
  std::vector<std::pair<std::string, std::string>> files;  // relative path, absolute path
  bool compress = false;
  for (int i = 4; i < argc; ++i) {
    std::string abs = argv[i];
    if (abs == "--compress") {
      compress = true;
      continue;
    }
    if (abs == "--tree") {
      if (i + 2 >= argc) {
        std::cerr << "embedgen: --tree needs DIR and PREFIX\n";
        return 1;
      }
      std::filesystem::path dir = argv[i + 1];
      std::string prefix = argv[i + 2];
      i += 2;
      std::error_code ec;
      if (!std::filesystem::is_directory(dir, ec)) {
        std::cerr << "embedgen: " << dir.string() << " is not a folder\n";
        return 1;
      }
      for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string rel = std::filesystem::relative(it->path(), dir).generic_string();
        files.emplace_back(prefix.empty() ? rel : prefix + "/" + rel, it->path().string());
      }
      if (ec) {
        std::cerr << "embedgen: cannot list " << dir.string() << ": " << ec.message() << "\n";
        return 1;
      }
      continue;
    }
    if (abs.rfind(base, 0) != 0) {
      std::cerr << "embedgen: " << abs << " is not under " << base << "\n";
      return 1;
    }
    files.emplace_back(abs.substr(base.size()), abs);
  }
  std::sort(files.begin(), files.end());
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i].first == files[i - 1].first) {
      std::cerr << "embedgen: " << files[i].first << " is given twice\n";
      return 1;
    }
  }
  std::ostringstream o;
  o << "// Generated by embedgen; do not edit.\n#include \"base/fs.h\"\n\nnamespace {\n";
  std::vector<int> has_gz(files.size()), has_br(files.size());
  unsigned long long raw_total = 0, gz_total = 0, br_total = 0;
  size_t compressed = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i].second, std::ios::binary);
    if (!in) {
      std::cerr << "embedgen: cannot read " << files[i].second << "\n";
      return 1;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WriteBytes(o, "d" + std::to_string(i), bytes);
    o << "constexpr unsigned long n" << i << " = " << bytes.size() << ";\n";
    if (!compress || !IsText(files[i].first)) continue;
    std::string gz, br;
    if (!Gzip(bytes, &gz)) {
      std::cerr << "embedgen: cannot gzip " << files[i].second << "\n";
      return 1;
    }
    ++compressed;
    raw_total += bytes.size();
    // A copy goes in only where it is worth it; the totals count what is
    // sent, the file itself where no copy goes in.
    auto copy = [&](bool made, const std::string& packed, const std::string& prefix, int& has,
                    unsigned long long& total) {
      if (!made || !Worth(packed, bytes)) {
        total += bytes.size();
        return;
      }
      has = 1;
      total += packed.size();
      WriteBytes(o, prefix + std::to_string(i), packed);
      o << "constexpr unsigned long " << prefix << "n" << i << " = " << packed.size() << ";\n";
    };
    copy(true, gz, "g", has_gz[i], gz_total);
    copy(Brotli(bytes, &br), br, "b", has_br[i], br_total);
  }
  o << "const vekplane::base::EmbeddedFile files[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    o << "  {\"";
    for (char c : files[i].first) {
      if (c == '"' || c == '\\') o << '\\';
      o << c;
    }
    o << "\", {reinterpret_cast<const char*>(d" << i << "), n" << i << "}";
    if (has_gz[i] || has_br[i]) {
      auto view = [&](const char* sym, const char* len, int has) {
        if (!has) return std::string("{}");
        return "{reinterpret_cast<const char*>(" + std::string(sym) + std::to_string(i) + "), " + len +
               std::to_string(i) + "}";
      };
      o << ", " << view("g", "gn", has_gz[i]) << ", " << view("b", "bn", has_br[i]);
    }
    o << "},\n";
  }
  if (files.empty()) o << "  {\"\", {}},\n";
  o << "};\n}  // namespace\n\nnamespace vekplane::embedded {\n"
    << "base::EmbeddedFS " << name << "() {\n"
    << "  return base::EmbeddedFS(files, " << files.size() << ");\n}\n}  // namespace vekplane::embedded\n";
  if (compress) {
    std::cout << "embedded " << name << ": " << compressed << " text files, " << KB(raw_total) << " raw, "
              << KB(gz_total) << " gzip";
#ifdef VEK_HAVE_BROTLI
    std::cout << ", " << KB(br_total) << " brotli";
#else
    std::cout << ", no brotli (built without libbrotli)";
#endif
    std::cout << "\n";
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << o.str();
  return out ? 0 : 1;
}
