/*
 * Turns a handler's writes into bytes for the connection. WriteHeader fixes the status and header,
 * Write counts and buffers body bytes until kResponseBuffer, Flush sends what is buffered, and
 * Finish returns the last bytes once the handler is done. Frame puts the head in front of the
 * first body bytes. WriteRest either queues them on the connection's out_ or writes them through
 * the loop, keeping the first failure in failed_.
 */
#include "httpd/conn_writer.h"

#include "httpd/connection.h"

namespace vekplane::httpd::internal {

void ConnWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  frame_.SetStatus(status, header_);
  // The framing fields are the server's, and the header is fixed from here
  // on, as the writer's contract says.
  header_.Del("Content-Length");
  header_.Del("Transfer-Encoding");
  header_.Del("Connection");
  // The copy is what is sent, so changes made through Header() after this point do not reach the
  // wire.
  sent_header_ = header_;
}

Error ConnWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  if (!frame_.body_allowed()) return Error("http: request method or response status code does not allow body");
  if (failed_) return failed_;
  int64_t declared = frame_.declared();
  // With a declared length of 10 and 8 bytes already written, a 3-byte write is refused and not
  // counted.
  if (declared >= 0 && written_ + static_cast<int64_t>(data.size()) > declared) {
    return Error("http: wrote more than the declared Content-Length");
  }
  written_ += static_cast<int64_t>(data.size());
  // For HEAD the count still grows, so Finish can announce the length, but no bytes are buffered.
  if (frame_.head_request()) return Error();
  buf_.append(data);
  if (buf_.size() >= kResponseBuffer) return Send(false);
  return Error();
}

Error ConnWriter::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (failed_) return failed_;
  return Send(false);
}

bool ConnWriter::Detach(DetachStart start) {
  if (wrote_header_ || detach_start_) return false;
  detach_start_ = std::move(start);
  return true;
}

std::string ConnWriter::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (failed_) return std::string();
  // A Content-Length can only be added while nothing has been sent: a handler that writes 300
  // bytes in total, under the buffer size, gets "Content-Length: 300". A HEAD answer that wrote
  // nothing gets no length.
  if (!headers_sent_ && frame_.declared() < 0 && frame_.body_allowed() && (!frame_.head_request() || written_ > 0)) {
    frame_.SetLength(written_);
  }
  std::string out = Frame(true);
  frame_.Ended(written_);
  return out;
}

std::string ConnWriter::Frame(bool last) {
  std::string out;
  if (!headers_sent_) {
    // The head announces a close when the server is stopping or the request asked for one.
    frame_.AppendHead(sent_header_, conn_->srv_->shutting_down.load() || conn_->close_after_, out);
    headers_sent_ = true;
  }
  frame_.AppendBody(buf_, out);
  if (last) frame_.AppendEnd(out);
  buf_.clear();
  return out;
}

Error ConnWriter::Send(bool last) {
  WriteRest(Frame(last));
  return failed_;
}

void ConnWriter::WriteRest(std::string_view out) {
  if (out.empty() || failed_) return;
  if (conn_->inline_) {  // the loop sends it all once the handler returns
    conn_->out_.append(out);
    return;
  }
  // Runs the write on the connection's loop and waits for it; after a failure every later write
  // and Flush returns that error.
  if (boost::system::error_code ec = conn_->WriteRaw(out)) failed_ = Error("http: writing answer: " + ec.message());
}

}  // namespace vekplane::httpd::internal
