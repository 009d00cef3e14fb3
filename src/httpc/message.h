#ifndef VEKPLANE_HTTPC_MESSAGE_H_
#define VEKPLANE_HTTPC_MESSAGE_H_

// The values of one outgoing HTTP exchange: Header (an ordered multi-map of
// fields), Request and Response. Plain values; not thread-safe to mutate.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vekplane::httpc {

// Header fields in the order they were added; names match case-insensitively
// and keep the spelling they were added with.
class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of `name`, the empty text when absent.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Appends a field.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of `name` by one field, in the first one's place.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  // An absolute http or https URL.
  std::string url;
  Header headers;
  // Sent when not empty; POST, PUT and PATCH also send an empty one (with
  // Content-Length 0).
  std::string body;
};

// Why a response body ended before the peer finished sending it.
enum class Cut {
  kNone,     // the whole body was read
  kLimit,    // the reader stopped at the size cap the caller asked for
  kTimeout,  // the client's time ran out while the body was arriving
  kError,    // the connection failed while the body was arriving
};

struct Response {
  int status = 0;
  Header headers;
  // The bytes received, complete unless `cut` says otherwise.
  std::string body;
  Cut cut = Cut::kNone;
  // The reason the body ended early ("request timed out", ...); empty when
  // the body is complete.
  std::string cut_reason;

  bool truncated() const { return cut != Cut::kNone; }
};

}  // namespace vekplane::httpc

#endif  // VEKPLANE_HTTPC_MESSAGE_H_
