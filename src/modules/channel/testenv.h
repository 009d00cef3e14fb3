#ifndef VEKPLANE_MODULES_CHANNEL_TESTENV_H_
#define VEKPLANE_MODULES_CHANNEL_TESTENV_H_

// Test helper (header-only; for this package's *_test.cpp files): the
// channel module over the real stream module, which talks to the MediaMTX
// stand-in, over a migrated App of either dialect, with a webhook receiver
// on loopback listening to every event, and builders of validated input.
//
//   class FooTest : public channel::testenv::ChannelTest {};
//   INSTANTIATE_TEST_SUITE_P(Dialects, FooTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/value.h"
#include "httpx/validated.h"
#include "models/event.h"
#include "modules/channel/module.h"
#include "modules/integration/testreceiver.h"
#include "modules/stream/testenv.h"

namespace vekplane::modules::channel::testenv {

using Env = stream::testenv::Env;

// Validated input holding exactly the given keys.
inline httpx::Validated Input(std::initializer_list<std::pair<std::string, Value>> values) {
  httpx::Validated v;
  for (const auto& [k, val] : values) v.Set(k, val);
  return v;
}

inline List Ints(std::initializer_list<int64_t> ids) {
  List out;
  for (int64_t id : ids) out.emplace_back(id);
  return out;
}

class ChannelTest : public stream::testenv::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    ASSERT_TRUE(app_);
    m_ = New(app_.get(), stack_->stream.get(), stack_->events.get());
    auto e = stack_->integration->CreateWebhookEndpoint.Execute(
        {"hook", receiver_.URL("/ok/events"), {"*"}, std::nullopt});
    ASSERT_TRUE(e.ok() && e->has_value());
  }
  void TearDown() override {
    m_.reset();
    StreamTest::TearDown();
  }

  models::Channel MustCreate(const httpx::Validated& v) {
    Result<models::Channel> c = m_->CreateChannel.Execute(CreateChannelDataFromAdmin(v));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : models::Channel{};
  }
  models::Channel MustFind(int64_t id) {
    Result<models::Channel> c = m_->FindChannelByID.Execute(id);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : models::Channel{};
  }
  models::Channel MustUpdate(const models::Channel& c, const httpx::Validated& v) {
    Result<models::Channel> r = m_->UpdateChannel.Execute(c, UpdateChannelDataFromArray(v));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : models::Channel{};
  }

  std::vector<models::Event> Events() {
    auto rows = app_->Q.Rows("SELECT * FROM events ORDER BY id");
    EXPECT_TRUE(rows.ok());
    std::vector<models::Event> out;
    if (rows.ok()) {
      for (const dbx::Row& r : *rows) out.push_back(models::eventFromRow(r));
    }
    return out;
  }
  // The "data" of every webhook delivery so far, as JSON texts.
  std::vector<std::string> Deliveries() {
    std::vector<std::string> out;
    for (const testreceiver::Delivery& d : receiver_.Seen()) {
      const size_t at = d.body.find(",\"data\":");
      out.push_back(at == std::string::npos ? d.body : d.body.substr(at + 8, d.body.size() - at - 9));
    }
    return out;
  }
  // The names of the paths the stand-in holds, in byte order.
  std::vector<std::string> StoredPaths() {
    std::vector<std::string> names;
    for (const auto& [name, config] : fake_.Paths()) names.push_back(name);
    return names;
  }
  // The requests that changed MediaMTX's configuration.
  size_t ConfigWrites() {
    return fake_.RequestsTo("/v3/config/paths/add").size() +
           fake_.RequestsTo("/v3/config/paths/replace").size() +
           fake_.RequestsTo("/v3/config/paths/patch").size() +
           fake_.RequestsTo("/v3/config/paths/delete").size();
  }

  testreceiver::Receiver receiver_;
  std::unique_ptr<Module> m_;
};

}  // namespace vekplane::modules::channel::testenv

#endif  // VEKPLANE_MODULES_CHANNEL_TESTENV_H_
