#ifndef VEKPLANE_BASE_HEADER_H_
#define VEKPLANE_BASE_HEADER_H_

// Header is an HTTP header section: an ordered list of fields whose names
// match case-insensitively (Go's http.Header, without canonicalising the
// names: a field keeps the spelling it was added with). Not thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vekplane::base {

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
  // Replaces every field of `name` by one field (in the first one's place).
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace vekplane::base

#endif  // VEKPLANE_BASE_HEADER_H_
