#include "kernel/kernel.h"

#include <gtest/gtest.h>

#include "app/testapp.h"

namespace vekplane::kernel {
namespace {

TEST(KernelTest, OneInstanceOfEachSharedMember) {
  std::unique_ptr<app::App> a = testapp::NewMigrated(std::string(dbx::kSqlite));
  ASSERT_TRUE(a);
  std::unique_ptr<Kernel> k = New(a.get(), "install-id-1");

  EXPECT_EQ(k->App, a.get());
  EXPECT_FALSE(k->RequestRestart);

  // One settings store, the one the setting module holds.
  modules::setting::Settings* settings = k->Settings->Settings;
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(k->Stream->Settings, settings);
  EXPECT_EQ(k->Stats->Settings, settings);
  EXPECT_EQ(k->Install->Settings, settings);
  EXPECT_EQ(k->SupportAccess->Settings, settings);

  // One event module, over the one integration module.
  modules::event::Module* events = k->Events.get();
  EXPECT_EQ(events->Integration, k->Integration.get());
  EXPECT_EQ(k->Stream->Events, events);
  EXPECT_EQ(k->AccessTokens->Events, events);
  EXPECT_EQ(k->Channels->Events, events);
  EXPECT_EQ(k->SupportAccess->Events, events);
  EXPECT_EQ(k->Stats->Events, events);
  EXPECT_EQ(k->Epg->Events, events);

  // The other shared services and modules.
  EXPECT_EQ(k->Stream->MediaMtx, k->MediaMtx.get());
  EXPECT_EQ(k->Stream->Telegram, k->Telegram.get());
  EXPECT_EQ(k->Stats->Telegram, k->Telegram.get());
  EXPECT_EQ(k->Stream->Tracker, k->Tracker.get());
  EXPECT_EQ(k->Stats->Tracker, k->Tracker.get());
  EXPECT_EQ(k->TranscodeProfiles->Stream, k->Stream.get());
  EXPECT_EQ(k->Channels->Stream, k->Stream.get());
  EXPECT_EQ(k->Server->Stream, k->Stream.get());
  EXPECT_EQ(k->Stats->Stream, k->Stream.get());
  EXPECT_EQ(k->Stats->Server, k->Server.get());
  EXPECT_EQ(k->Install->Users, k->Users.get());
  EXPECT_EQ(k->Install->Profiles, k->TranscodeProfiles.get());
  EXPECT_EQ(k->Install->Stream, k->Stream.get());
  EXPECT_EQ(k->StreamAuth->Channels, k->Channels.get());
  EXPECT_EQ(k->StreamAuth->AccessTokens, k->AccessTokens.get());
  EXPECT_EQ(k->StreamAuth->Tracker, k->Tracker.get());
  EXPECT_EQ(k->Playlist->Stream, k->Stream.get());

  // The stream module's traffic totals are the stats use case.
  EXPECT_EQ(k->Stream->TrafficTotals, &k->Stats->GetTrafficTotals);

  // The support login sees the identity read at boot and the configured key.
  ASSERT_NE(k->SupportAccess->Identity, nullptr);
  EXPECT_EQ(k->SupportAccess->Identity->InstallationID(), "install-id-1");
  ASSERT_NE(k->SupportAccess->Verifier, nullptr);
  EXPECT_FALSE(k->SupportAccess->Verifier->HasKey());
}

}  // namespace
}  // namespace vekplane::kernel
