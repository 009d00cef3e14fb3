// Watermark images on disk and in the row, with the paths reconciled on
// the MediaMTX stand-in, on SQLite and PostgreSQL.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "httpx/errors.h"
#include "modules/channel/testenv.h"
#include "testing/ok.h"

namespace vekplane::modules::channel {
namespace {

namespace fs = std::filesystem;

// Test bodies named by their image type; the extension table expects the stored extension to
// follow these bytes where the name offers no usable one.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + "png-body";
const std::string kJPEG = "\xFF\xD8\xFF\xE0jpeg-body";

// An upload held in memory, so nothing exists on disk until the action writes it.
httpx::UploadedFile Upload(std::string name, std::string bytes) {
  return httpx::UploadedFile::InMemory(std::move(name), {}, std::move(bytes));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, so a file can be planted outside the watermark folder.
void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Fails the test at once when the error is not an HTTPError, then checks both the status and the
// message.
void ExpectNotFound(const Error& err, const std::string& message) {
  const httpx::HTTPError* h = err.As<httpx::HTTPError>();
  ASSERT_NE(h, nullptr) << err.Message();
  EXPECT_EQ(h->Status, 404);
  EXPECT_EQ(h->Message, message);
}

// Each test starts with one stored channel named News, whose paths appear as live/news in
// StoredPaths.
class WatermarkTest : public testenv::ChannelTest {
 protected:
  void SetUp() override {
    testenv::ChannelTest::SetUp();
    ASSERT_TRUE(app_);
    root_ = m_->WatermarkDiskRoot();
    channel_ = MustCreate(testenv::Input({{"name", "News"}, {"source_type", 1}}));
  }

  models::Channel MustUpload(const models::Channel& c, const httpx::UploadedFile& f) {
    Result<models::Channel> r = m_->UploadChannelWatermark.Execute(c, f);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : models::Channel{};
  }
  // The files under the watermark folder, by name.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    if (!fs::exists(root_ + "/watermarks")) return names;
    for (const auto& e : fs::directory_iterator(root_ + "/watermarks")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The expected file name for a second and an extension, for example channel 3 at second 100 with
  // png gives "3-100.png".
  std::string Name(int64_t unix, const std::string& ext) {
    return std::to_string(channel_.ID) + "-" + std::to_string(unix) + "." + ext;
  }

  std::string root_;
  models::Channel channel_;
};

TEST_P(WatermarkTest, DiskRootIsUnderTheStorageFolder) {
  EXPECT_EQ(root_, app_->StoragePath + "/app/private");
}

// The second is read just before the upload and must appear in the name. The returned row and the
// re-read row must agree, and the path served must be the file that was written.
TEST_P(WatermarkTest, UploadStoresSwitchesOnAndReconciles) {
  const int64_t t = clock::Unix();
  const models::Channel c = MustUpload(MustFind(channel_.ID), Upload("Logo.PNG", kPNG));
  const std::string rel = "watermarks/" + Name(t, "png");
  EXPECT_EQ(c.WatermarkPath, rel);
  EXPECT_TRUE(c.WatermarkEnabled);
  EXPECT_TRUE(c.ProfilesLoaded);
  EXPECT_EQ(ReadAll(root_ + "/" + rel), kPNG);
  const models::Channel stored = MustFind(channel_.ID);
  EXPECT_EQ(stored.WatermarkPath, rel);
  EXPECT_TRUE(stored.WatermarkEnabled);
  // The watermarked output now exists beside the ingest.
  EXPECT_EQ(StoredPaths(), (std::vector<std::string>{"live/news", "live/news_wm"}));
  Result<std::string> file = m_->FindChannelWatermarkFile.Execute(stored);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  EXPECT_EQ(*file, root_ + "/" + rel);
  // No event for watermarks.
  EXPECT_EQ(Events().size(), 1u);
}

// The cases expect the name's extension, lowercased, when it is an image type (logo.JPG gives jpg,
// x.webp keeps webp), and otherwise one taken from the bytes (a.php with the PNG body gives png,
// noext and dot. give jpg).
TEST_P(WatermarkTest, ExtensionTable) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* ext;
  };
  const Case cases[] = {
      {"a.php", kPNG, "png"},
      {"logo.JPG", kJPEG, "jpg"},
      {"noext", kJPEG, "jpg"},
      {"dot.", kJPEG, "jpg"},
      {"x.webp", kPNG, "webp"},
  };
  int64_t t = clock::Unix();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const models::Channel c = MustUpload(MustFind(channel_.ID), Upload(k.name, k.bytes));
    EXPECT_EQ(c.WatermarkPath, "watermarks/" + Name(t, k.ext));
    // One second per case gives each upload a new name, so each previous file is removed and only
    // the last remains at the end.
    time_.Advance(std::chrono::seconds(1));
    ++t;
  }
  // A 300-character extension would not fit the 255-character column.
  const std::string longName = "logo." + std::string(300, 'x');
  // The overlong extension is not taken from the name, so the stored path falls back to the bytes
  // and stays short.
  const models::Channel c = MustUpload(MustFind(channel_.ID), Upload(longName, kPNG));
  EXPECT_EQ(c.WatermarkPath, "watermarks/" + Name(t, "png"));
  EXPECT_EQ(Files(), (std::vector<std::string>{Name(t, "png")}));
}

// A second upload in the same second writes over the same file, which the action keeps rather than
// unlinking it as the old image. Seven seconds later a new name appears and the old file goes.
TEST_P(WatermarkTest, ReplacingLeavesOneFileAlsoWithinOneSecond) {
  const int64_t t = clock::Unix();
  MustUpload(MustFind(channel_.ID), Upload("a.png", kPNG));
  // The same second: the same name, rewritten and kept.
  MustUpload(MustFind(channel_.ID), Upload("b.png", kPNG + "-second"));
  EXPECT_EQ(Files(), (std::vector<std::string>{Name(t, "png")}));
  EXPECT_EQ(ReadAll(root_ + "/watermarks/" + Name(t, "png")), kPNG + "-second");

  time_.Advance(std::chrono::seconds(7));
  const models::Channel c = MustUpload(MustFind(channel_.ID), Upload("c.jpg", kJPEG));
  EXPECT_EQ(Files(), (std::vector<std::string>{Name(t + 7, "jpg")}));
  ASSERT_TRUE(m_->FindChannelWatermarkFile.Execute(c).ok());
}

// After a good upload the App is closed, so both actions fail at the row write before any old
// image is unlinked, and the first image survives.
TEST_P(WatermarkTest, PreviousFileStaysWhenTheRowWriteFails) {
  const int64_t t = clock::Unix();
  const models::Channel before = MustUpload(MustFind(channel_.ID), Upload("a.png", kPNG));
  time_.Advance(std::chrono::seconds(3));
  ASSERT_OK(app_->Close());
  EXPECT_FALSE(m_->UploadChannelWatermark.Execute(before, Upload("b.png", kPNG)).ok());
  EXPECT_FALSE(m_->RemoveChannelWatermark.Execute(before).ok());
  // The row still names the first image, which is still there.
  EXPECT_TRUE(fs::exists(root_ + "/watermarks/" + Name(t, "png")));
}

TEST_P(WatermarkTest, Removal) {
  const models::Channel up = MustUpload(MustFind(channel_.ID), Upload("a.png", kPNG));
  ASSERT_EQ(Files().size(), 1u);
  Result<models::Channel> r = m_->RemoveChannelWatermark.Execute(MustFind(channel_.ID));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->WatermarkPath.has_value());
  EXPECT_FALSE(r->WatermarkEnabled);
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(StoredPaths(), (std::vector<std::string>{"live/news"}));
  ExpectNotFound(m_->FindChannelWatermarkFile.Execute(*r).error(), "Watermark not found");

  // Without an image the row is still written (watermark switched off).
  ASSERT_TRUE(app_->Q.Exec("UPDATE channels SET watermark_enabled = ? WHERE id = ?", {true, up.ID}).ok());
  // The clock moves on, so UpdatedAt can equal Now only if this second removal wrote the row.
  time_.Advance(std::chrono::seconds(60));
  Result<models::Channel> again = m_->RemoveChannelWatermark.Execute(MustFind(channel_.ID));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(again->WatermarkEnabled);
  EXPECT_EQ(*again->UpdatedAt, clock::Now());
}

// The file is found through the stored path alone; each later case must give 404.
TEST_P(WatermarkTest, FindFile) {
  const models::Channel up = MustUpload(MustFind(channel_.ID), Upload("a.png", kPNG));
  const std::string rel = *up.WatermarkPath;

  // Switched off, still named: the file is served.
  ASSERT_TRUE(app_->Q.Exec("UPDATE channels SET watermark_enabled = ? WHERE id = ?", {false, up.ID}).ok());
  ASSERT_TRUE(m_->FindChannelWatermarkFile.Execute(MustFind(up.ID)).ok());

  // Missing, a folder in its place, nothing named, a path out of the root.
  fs::remove(root_ + "/" + rel);
  ExpectNotFound(m_->FindChannelWatermarkFile.Execute(MustFind(up.ID)).error(), "Watermark not found");
  // A folder at the file's path is not a regular file, so it is rejected too.
  fs::create_directories(root_ + "/" + rel);
  ExpectNotFound(m_->FindChannelWatermarkFile.Execute(MustFind(up.ID)).error(), "Watermark not found");
  models::Channel none = MustFind(up.ID);
  none.WatermarkPath.reset();
  ExpectNotFound(m_->FindChannelWatermarkFile.Execute(none).error(), "Watermark not found");
  WriteFile(app_->StoragePath + "/app/secret.txt", "secret");
  models::Channel outside = MustFind(up.ID);
  // The file exists one level above the root, but the confining join refuses the relative path out
  // of it.
  outside.WatermarkPath = "../secret.txt";
  ExpectNotFound(m_->FindChannelWatermarkFile.Execute(outside).error(), "Watermark not found");
  outside.WatermarkPath = app_->StoragePath + "/app/secret.txt";
  ExpectNotFound(m_->FindChannelWatermarkFile.Execute(outside).error(), "Watermark not found");
}

// Before the upload the row names a file outside the root. The upload's cleanup must leave it
// alone, and so must removal after the row is pointed at its absolute path.
TEST_P(WatermarkTest, StoredPathsOutsideTheRootAreNeverRemoved) {
  const std::string victim = app_->StoragePath + "/app/secret.txt";
  WriteFile(victim, "secret");
  ASSERT_TRUE(app_->Q.Exec("UPDATE channels SET watermark_path = ?, watermark_enabled = ? WHERE id = ?",
                           {"../secret.txt", true, channel_.ID})
                  .ok());
  MustUpload(MustFind(channel_.ID), Upload("a.png", kPNG));
  EXPECT_TRUE(fs::exists(victim));
  ASSERT_TRUE(app_->Q.Exec("UPDATE channels SET watermark_path = ? WHERE id = ?", {victim, channel_.ID}).ok());
  ASSERT_TRUE(m_->RemoveChannelWatermark.Execute(MustFind(channel_.ID)).ok());
  EXPECT_TRUE(fs::exists(victim));
}

TEST_P(WatermarkTest, ChannelGoneBeforeTheReRead) {
  const models::Channel stored = MustUpload(MustFind(channel_.ID), Upload("a.png", kPNG));
  ASSERT_TRUE(app_->Q.Exec("DELETE FROM channels WHERE id = ?", {channel_.ID}).ok());
  fake_.ClearRequests();
  // Two seconds on, the new upload gets a name different from the stored image, so the image
  // surviving cannot come from a shared name.
  time_.Advance(std::chrono::seconds(2));
  Result<models::Channel> up = m_->UploadChannelWatermark.Execute(stored, Upload("b.png", kPNG));
  ASSERT_FALSE(up.ok());
  ExpectNotFound(up.error(), "Channel not found");
  Result<models::Channel> rm = m_->RemoveChannelWatermark.Execute(stored);
  ASSERT_FALSE(rm.ok());
  ExpectNotFound(rm.error(), "Channel not found");
  EXPECT_TRUE(fake_.Requests().empty());
  // A deleted channel keeps its image.
  EXPECT_TRUE(fs::exists(root_ + "/" + *stored.WatermarkPath));
}

// A plain file at the root makes folder creation fail with ENOTDIR before anything is written, and
// the row keeps no path.
TEST_P(WatermarkTest, FolderThatCannotBeMadeFailsTheUpload) {
  fs::create_directories(app_->StoragePath + "/app");
  WriteFile(root_, "not a folder");
  Result<models::Channel> r = m_->UploadChannelWatermark.Execute(MustFind(channel_.ID), Upload("a.png", kPNG));
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(MustFind(channel_.ID).WatermarkPath.has_value());
}

TEST_P(WatermarkTest, FilesAndFoldersTakeTheirModes) {
  // With the umask cleared, the file and the folder carry exactly 0666 and 0775; the old umask is
  // put back right after.
  const mode_t old = ::umask(0);
  const models::Channel c = MustUpload(MustFind(channel_.ID), Upload("a.png", kPNG));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/" + *c.WatermarkPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat((root_ + "/watermarks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u);
}

// Every watermark test runs on each dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, WatermarkTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::channel
