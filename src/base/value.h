#ifndef VEKPLANE_BASE_VALUE_H_
#define VEKPLANE_BASE_VALUE_H_

// Value is the one dynamic value of the system: request input, session data,
// cached values, template data and the JSON the encoder writes are all Values.
// Kinds: null, bool, int64, double, text, a JSON number kept as its literal
// text, a list, a plain map (keys sorted by byte order) and an Object
// (insertion-ordered keys). Values have value semantics: copying a Value
// copies its contents; copying and destroying take bounded call stack
// however deep the nesting (input may nest 10,000 levels). Not safe for
// concurrent mutation; concurrent reads of an unchanging Value are fine.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vekplane::base {

class Value;
struct ObjectMember;

// A JSON number held as its literal text, as read from a JSON document with
// numbers kept as text ("1.50" stays "1.50").
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// Object is an insertion-ordered JSON object: keys keep the position of their
// first Set; a later Set of the same key replaces the value in place.
class Object {
 public:
  Object() = default;
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Room for `n` members without growing (for a known number of keys).
  void Reserve(size_t n);
  // Appends a new key, or replaces the value of an existing one in place.
  Object& Set(std::string_view key, Value value);
  // The value of `key`, or nullptr when absent.
  const Value* Get(std::string_view key) const;
  Value* GetMutable(std::string_view key);
  bool Has(std::string_view key) const { return Get(key) != nullptr; }
  void Delete(std::string_view key);
  std::vector<std::string> Keys() const;
  size_t Len() const;
  bool empty() const;
  // A plain map of the same members; nested Objects become Maps too, while
  // Objects inside lists are left as they are.
  Map ToMap() const;

  using const_iterator = std::vector<ObjectMember>::const_iterator;
  const_iterator begin() const;
  const_iterator end() const;

  bool operator==(const Object& other) const;

 private:
  friend class Value;  // builds copies member by member
  size_t Find(std::string_view key) const;  // npos when absent
  std::vector<ObjectMember> members_;
};

// A Map held on the heap, so that a Value is no larger than its largest
// inline kind (a text): lists of Values are walked often and a 48-byte
// std::map inline would make every element larger. An empty map holds no
// allocation at all (input such as [{},{},...] has millions of them); it is
// made on the first mutable access. Copies are deep.
class MapBox {
 public:
  MapBox() = default;
  explicit MapBox(Map m);
  MapBox(const MapBox& other);
  MapBox(MapBox&&) noexcept = default;
  MapBox& operator=(const MapBox& other);
  MapBox& operator=(MapBox&&) noexcept = default;
  ~MapBox();
  const Map* get() const { return p_ ? p_.get() : Empty(); }
  Map* get_mutable();
  bool operator==(const MapBox& other) const;

 private:
  static const Map* Empty();
  std::unique_ptr<Map> p_;  // null: empty
};

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kNumber, kList, kMap, kObject };

  Value() = default;
  Value(const Value& other);
  Value(Value&&) = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) = default;
  ~Value() {
    if (kind() >= Kind::kList && HasNestedContainer()) DestroyNested();
  }
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}                    // NOLINT
  Value(float f) : v_(static_cast<double>(f)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}    // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(Number n) : v_(std::move(n)) {}         // NOLINT
  Value(List l) : v_(std::move(l)) {}           // NOLINT
  Value(Map m) : v_(MapBox(std::move(m))) {}    // NOLINT
  Value(Object o) : v_(std::move(o)) {}         // NOLINT
  template <class T>
  Value(const std::optional<T>& o) {  // NOLINT: absent becomes null
    if (o) *this = Value(*o);
  }
  template <class T>
    requires(!std::is_same_v<T, Value>)
  Value(const std::vector<T>& items) : v_(List(items.begin(), items.end())) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Typed access; each returns nullptr when the kind differs.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const int64_t* if_int() const { return std::get_if<int64_t>(&v_); }
  const double* if_double() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Number* if_number() const { return std::get_if<Number>(&v_); }
  const List* if_list() const { return std::get_if<List>(&v_); }
  const Map* if_map() const {
    const MapBox* b = std::get_if<MapBox>(&v_);
    return b ? b->get() : nullptr;
  }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  List* if_list() { return std::get_if<List>(&v_); }
  Map* if_map() {
    MapBox* b = std::get_if<MapBox>(&v_);
    return b ? b->get_mutable() : nullptr;
  }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Member of a map or an Object; nullptr for other kinds or a missing key.
  const Value* Find(std::string_view key) const;

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  // Whether a member of this list, map or Object is itself a non-empty
  // container: only then can copying or destroying recurse.
  bool HasNestedContainer() const;
  bool IsNonEmptyContainer() const;
  void DestroyNested();
  template <class F>
  static void ForEachMember(Value& v, F f);
  // A copy of this value whose non-empty container members are left empty
  // containers of the same kind, to be filled by the caller.
  Value Shell() const;

  std::variant<std::monostate, bool, int64_t, double, std::string, Number, List, MapBox, Object> v_;
};

struct ObjectMember {
  std::string key;
  Value value;
  bool operator==(const ObjectMember&) const = default;
};

// An Object from alternating keys and values: Obj({"id", 1, "name", "x"}). A
// repeated key keeps its first position and takes the last value; an odd
// trailing item is ignored; a key that is not text is skipped with its value.
Object Obj(std::initializer_list<Value> items);

// Defined here, where ObjectMember is complete (clang requires it).
inline size_t Object::Len() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

}  // namespace vekplane::base

// The project's vocabulary, named unqualified in every package.
namespace vekplane {
using base::List;
using base::Map;
using base::Number;
using base::Obj;
using base::Object;
using base::Value;
}  // namespace vekplane

#endif  // VEKPLANE_BASE_VALUE_H_
