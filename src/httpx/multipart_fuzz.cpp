// Fuzzes the multipart form reader with a small memory budget, so that both
// in-memory and temporary-file uploads are exercised, and checks that every
// file reads back with its recorded size and that no temporary file
// survives its TempFiles.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "httpd/request.h"
#include "httpx/multipart.h"

using namespace vekplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  httpd::StringBody in(body);
  std::vector<std::string> paths;
  {
    httpx::TempFiles temp;
    Result<httpx::MultipartForm> form = httpx::ReadMultipartForm(in, "XyZ", 64, &temp);
    if (form.ok()) {
      for (const auto& [name, files] : form->File) {
        for (const httpx::UploadedFile& f : files) {
          auto r = f.Open();
          if (!r.ok()) std::abort();
          std::string bytes((std::istreambuf_iterator<char>(**r)), std::istreambuf_iterator<char>());
          if (static_cast<int64_t>(bytes.size()) != f.Size) std::abort();
          if (f.Filename.find('/') != std::string::npos && f.Filename != "/") std::abort();
        }
      }
    } else if (!temp.paths().empty()) {
      std::abort();  // a failed form keeps no temporary file
    }
    paths = temp.paths();
  }
  for (const std::string& p : paths) {
    if (::access(p.c_str(), F_OK) == 0) std::abort();
  }
  return 0;
}
