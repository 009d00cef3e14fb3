/*
 * Records a handler's answer in memory: the first WriteHeader fixes Code and a copy of the header,
 * and Write or Flush without one records 200 first.
 */
#include "httpd/response_writer.h"

namespace vekplane::httpd {

bool ResponseWriter::Detach(DetachStart) { return false; }

void ResponseRecorder::WriteHeader(int status) {
  if (WroteHeader) return;
  WroteHeader = true;
  Code = status;
  HeaderMap = header_;
}

Error ResponseRecorder::Write(std::string_view data) {
  if (!WroteHeader) WriteHeader(200);
  Body.append(data);
  return Error();
}

Error ResponseRecorder::Flush() {
  if (!WroteHeader) WriteHeader(200);
  Flushed = true;
  return Error();
}

}  // namespace vekplane::httpd
