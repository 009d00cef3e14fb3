#include "base/value.h"

namespace vekplane {

namespace {
constexpr size_t kNpos = static_cast<size_t>(-1);
}

Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

size_t Object::Find(std::string_view key) const {
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key == key) return i;
  }
  return kNpos;
}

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

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

MapBox::MapBox() : p_(std::make_unique<Map>()) {}
MapBox::MapBox(Map m) : p_(std::make_unique<Map>(std::move(m))) {}
MapBox::MapBox(const MapBox& other)
    : p_(std::make_unique<Map>(other.p_ ? *other.p_ : Map())) {}
MapBox& MapBox::operator=(const MapBox& other) {
  if (this != &other) p_ = std::make_unique<Map>(other.p_ ? *other.p_ : Map());
  return *this;
}
MapBox::~MapBox() = default;
bool MapBox::operator==(const MapBox& other) const {
  if (!p_ || !other.p_) return p_ == other.p_;
  return *p_ == *other.p_;
}

const Value* Value::Find(std::string_view key) const {
  if (const Object* o = if_object()) return o->Get(key);
  if (const Map* m = if_map()) {
    auto it = m->find(key);
    return it == m->end() ? nullptr : &it->second;
  }
  return nullptr;
}

Object Obj(std::initializer_list<Value> items) {
  Object o;
  const Value* it = items.begin();
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (const std::string* key = it[i].if_string()) o.Set(*key, it[i + 1]);
  }
  return o;
}

}  // namespace vekplane
