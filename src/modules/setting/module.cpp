#include "modules/setting/module.h"

#include "base/text.h"
#include "httpx/input.h"

namespace vekplane::modules::setting {

namespace {

constexpr std::string_view kTwoBullets = "\xE2\x80\xA2\xE2\x80\xA2";

// Eight bullets and the last four characters (all of a shorter text).
std::string masked(std::string_view secret) {
  const std::u32string runes = base::ToRunes(secret);
  std::string tail;
  for (size_t i = runes.size() > 4 ? runes.size() - 4 : 0; i < runes.size(); ++i) {
    base::AppendRune(tail, runes[i]);
  }
  return std::string(kMask) + tail;
}

}  // namespace

UpdateSettingsData UpdateSettingsDataFromAdmin(const httpx::Validated& v,
                                               const std::vector<std::string>& allowed) {
  UpdateSettingsData d;
  for (const std::string& key : allowed) {
    if (!v.Has(key)) continue;
    const Value value = v.Get(key);
    // The masked token sent back unchanged keeps the stored one; an empty
    // field (null once the input is read) clears it, as an absent key
    // keeps it.
    if (key == "telegram_bot_token" && httpx::ToString(value).starts_with(kTwoBullets)) continue;
    d.Values.Set(key, value);
  }
  return d;
}

Object GetSettingsQuery::Execute() const {
  Object out = m_->Settings->All();
  for (const std::string& key : Settings::SecretKeys()) {
    const std::string secret = httpx::ToString(out.Get(key) ? *out.Get(key) : Value());
    out.Set(key, secret.empty() ? std::string() : masked(secret));
    out.Set(key + "_set", !secret.empty());
  }
  return out;
}

Error UpdateSettingsAction::Execute(const UpdateSettingsData& data) const {
  Object values;
  for (const base::ObjectMember& m : data.Values) {
    if (m.value.is_null()) {
      values.Set(m.key, "");
    } else if (m.value.is_bool()) {
      values.Set(m.key, m.value);
    } else if (std::optional<Value> def = defaultOf(m.key); def && def->is_bool()) {
      values.Set(m.key, httpx::ToBool(m.value));
    } else {
      values.Set(m.key, httpx::ToString(m.value));
    }
  }
  return m_->Settings->Put(values);
}

Module::Module(app::App* app, setting::Settings* settings)
    : App(app), Settings(settings), GetSettings(this), UpdateSettings(this) {}

std::unique_ptr<Module> New(app::App* app, setting::Settings* settings) {
  return std::make_unique<Module>(app, settings);
}

}  // namespace vekplane::modules::setting
