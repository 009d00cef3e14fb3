/*
 * Implements Object as a vector of key and value members searched in order, MapBox as a map
 * allocated only when first needed, and Value copying and destruction with a call depth that stays
 * bounded at any nesting. A Value whose members are all flat is copied as a plain variant. A
 * deeper Value is copied by taking a Shell of each level and filling its empty containers from a
 * work list. The destructor hands nested containers to DestroyNested, which drains them through
 * its own vector. Obj builds an Object from alternating keys and values through Set.
 */
#include "base/value.h"

#include <utility>
#include <vector>

namespace vekplane::base {

namespace {
// Find's result for an absent key: the largest size_t, which no member index can reach.
constexpr size_t kNpos = static_cast<size_t>(-1);
}

Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

// A linear scan that returns the first match; Set adds a key only when it is absent, so a key
// occurs at most once.
size_t Object::Find(std::string_view key) const {
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key == key) return i;
  }
  return kNpos;
}

void Object::Reserve(size_t n) { members_.reserve(n); }

// Example: Set("a",1), Set("b",2), Set("a",3) leaves keys a then b, with a holding 3.
Object& Object::Set(std::string_view key, Value value) {
  size_t i = Find(key);
  if (i == kNpos) {
    members_.push_back(ObjectMember{std::string(key), std::move(value)});
  } else {
    members_[i].value = std::move(value);
  }
  return *this;
}

const Value* Object::Get(std::string_view key) const {
  size_t i = Find(key);
  return i == kNpos ? nullptr : &members_[i].value;
}

Value* Object::GetMutable(std::string_view key) {
  size_t i = Find(key);
  return i == kNpos ? nullptr : &members_[i].value;
}

// Erasing shifts later members down, so the remaining keys keep their order; an absent key changes
// nothing.
void Object::Delete(std::string_view key) {
  size_t i = Find(key);
  if (i != kNpos) members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::vector<std::string> Object::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(members_.size());
  for (const auto& m : members_) keys.push_back(m.key);
  return keys;
}

// Recursion here follows only Objects held directly as members; a list or Map member is copied
// whole, so any Objects inside it stay Objects.
Map Object::ToMap() const {
  Map out;
  for (const auto& m : members_) {
    if (const Object* o = m.value.if_object()) {
      out[m.key] = Value(o->ToMap());
    } else {
      out[m.key] = m.value;
    }
  }
  return out;
}

// Members are compared in order, so two Objects with the same keys set in a different order are
// unequal.
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

// The shared empty map that get() returns for a box with no allocation, so reads never allocate.
const Map* MapBox::Empty() {
  static const Map empty;
  return &empty;
}

// An empty map is not stored, so MapBox(Map{}) and a default box hold the same null pointer.
MapBox::MapBox(Map m) : p_(m.empty() ? nullptr : std::make_unique<Map>(std::move(m))) {}
// A box that was allocated but left empty by get_mutable copies as unallocated.
MapBox::MapBox(const MapBox& other)
    : p_(other.p_ && !other.p_->empty() ? std::make_unique<Map>(*other.p_) : nullptr) {}
MapBox& MapBox::operator=(const MapBox& other) {
  if (this != &other) {
    p_ = other.p_ && !other.p_->empty() ? std::make_unique<Map>(*other.p_) : nullptr;
  }
  return *this;
}
MapBox::~MapBox() = default;
// Allocates on first call, so the non-const if_map of a Value allocates even when the caller only
// reads.
Map* MapBox::get_mutable() {
  if (!p_) p_ = std::make_unique<Map>();
  return p_.get();
}
// Compares through get(), so a null box equals an allocated empty one.
bool MapBox::operator==(const MapBox& other) const { return *get() == *other.get(); }

// Empty containers count as flat, because copying or destroying them cannot recurse.
bool Value::IsNonEmptyContainer() const {
  switch (kind()) {
    case Kind::kList: return !if_list()->empty();
    case Kind::kMap: return !if_map()->empty();
    case Kind::kObject: return !if_object()->empty();
    default: return false;
  }
}

// Looks one level down only, which is enough to tell whether a copy or destruction could go deeper
// than two levels.
bool Value::HasNestedContainer() const {
  switch (kind()) {
    case Kind::kList:
      for (const Value& v : *if_list()) {
        if (v.IsNonEmptyContainer()) return true;
      }
      return false;
    case Kind::kMap:
      for (const auto& [k, v] : *if_map()) {
        if (v.IsNonEmptyContainer()) return true;
      }
      return false;
    case Kind::kObject:
      for (const ObjectMember& m : *if_object()) {
        if (m.value.IsNonEmptyContainer()) return true;
      }
      return false;
    default: return false;
  }
}

// Calls f on every direct member value of a container Value.
template <class F>
void Value::ForEachMember(Value& v, F f) {
  if (List* l = v.if_list()) {
    for (Value& c : *l) f(c);
  } else if (Map* m = v.if_map()) {
    for (auto& [k, c] : *m) f(c);
  } else if (Object* o = v.if_object()) {
    for (ObjectMember& c : o->members_) f(c.value);
  }
}

// Moves the nested containers out to a work list before anything is
// destroyed, so each value dies with only flat members: the call stack stays
// at two destructor levels for any depth.
void Value::DestroyNested() {
  // Each v leaves scope at the end of its pass, after take has moved its non-empty containers onto
  // work, so its destructor meets only flat members.
  std::vector<Value> work;
  auto take = [&work](Value& c) {
    if (c.IsNonEmptyContainer()) work.push_back(std::move(c));
  };
  ForEachMember(*this, take);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    ForEachMember(v, take);
  }
}

// Example: the list [[1], 2, []] gives [[], 2, []]: [1] is non-empty and becomes an empty list, 2
// is copied, and the empty list is copied as it is.
Value Value::Shell() const {
  auto member = [](const Value& c) -> Value {
    if (!c.IsNonEmptyContainer()) return c;
    if (c.is_list()) return Value(List{});
    if (c.is_map()) return Value(Map{});
    return Value(Object{});
  };
  if (const List* l = if_list()) {
    List out;
    out.reserve(l->size());
    for (const Value& c : *l) out.push_back(member(c));
    return Value(std::move(out));
  }
  if (const Map* m = if_map()) {
    Map out;
    // The source is already in key order, so hinting at the end makes each insert constant time.
    for (const auto& [k, c] : *m) out.emplace_hint(out.end(), k, member(c));
    return Value(std::move(out));
  }
  if (const Object* o = if_object()) {
    Object out;
    out.members_.reserve(o->members_.size());
    for (const ObjectMember& c : o->members_) out.members_.push_back(ObjectMember{c.key, member(c.value)});
    return Value(std::move(out));
  }
  // A scalar, or any non-container, is simply copied.
  return *this;
}

// Copies level by level from a work list of (source, copy) pairs; a copy's
// member storage is complete before any pair into it is taken, so the
// pointers stay valid.
Value::Value(const Value& other) {
  // No member can recurse, so copying the variant goes only one level deeper.
  if (!other.HasNestedContainer()) {
    v_ = other.v_;
    return;
  }
  *this = other.Shell();
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  auto visit = [&work](const Value& s, Value& d) {
    if (!s.IsNonEmptyContainer()) return;
    // The shell is assigned before the pair is pushed, so when the pair is later popped, d already
    // has its final member count.
    d = s.Shell();
    work.emplace_back(&s, &d);
  };
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (const List* l = src->if_list()) {
      List& out = *dst->if_list();
      // out came from Shell, so it has the same size as l and index i matches.
      for (size_t i = 0; i < l->size(); ++i) visit((*l)[i], out[i]);
    } else if (const Map* m = src->if_map()) {
      // Shell inserted the same keys, so both maps iterate in the same sorted order; get_mutable
      // finds the shell's map already allocated.
      auto d = dst->if_map()->begin();
      for (auto it = m->begin(); it != m->end(); ++it, ++d) visit(it->second, d->second);
    } else if (const Object* o = src->if_object()) {
      std::vector<ObjectMember>& out = dst->if_object()->members_;
      for (size_t i = 0; i < o->members_.size(); ++i) visit(o->members_[i].value, out[i].value);
    }
  }
}

// The full copy is built before the move replaces this, so assigning from one of this value's own
// members still reads intact data.
Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

// An Object is searched linearly through Get; a map is looked up directly with the string_view,
// which std::less<> allows.
const Value* Value::Find(std::string_view key) const {
  if (const Object* o = if_object()) return o->Get(key);
  if (const Map* m = if_map()) {
    auto it = m->find(key);
    return it == m->end() ? nullptr : &it->second;
  }
  return nullptr;
}

// Example: Obj({"a", 1, 2, 3, "a", 4}) sets a to 1, skips 2 and 3 because 2 is not text, then
// replaces a with 4.
Object Obj(std::initializer_list<Value> items) {
  Object o;
  const Value* it = items.begin();
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (const std::string* key = it[i].if_string()) o.Set(*key, it[i + 1]);
  }
  return o;
}

}  // namespace vekplane::base
