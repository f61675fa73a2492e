#include "crash/client/settings.h"

#include <windows.h>

#include <string>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "crash/util/misc/uuid.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

using testing_support::ScopedLogCapture;

std::string ReadSettingsFile(const base::FilePath& path) {
  std::string content;
  base::ReadFileToString(path, &content);
  return content;
}

void WriteAll(const base::FilePath& path, const std::string& content) {
  ASSERT_TRUE(base::WriteFileFromView(path, content));
}

TEST(UuidTest, TextFormGroupsAreNumbers) {
  UUID uuid;
  const uint8_t bytes[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                             0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  memcpy(&uuid, bytes, sizeof(uuid));
  EXPECT_EQ("03020100-0504-0706-0809-0a0b0c0d0e0f", uuid.ToString());
  EXPECT_EQ(L"03020100-0504-0706-0809-0a0b0c0d0e0f", uuid.ToWString());
  UUID parsed = {};
  ASSERT_TRUE(parsed.InitializeFromString(std::wstring_view(uuid.ToWString())));
  EXPECT_EQ(uuid, parsed);
}

TEST(UuidTest, ParseRejectsWrongLengthAndKeepsValue) {
  UUID uuid;
  uuid.InitializeWithNew();
  const UUID before = uuid;
  const std::string text = uuid.ToString();
  for (const std::string& bad :
       {text + "0", text.substr(0, 35), std::string("zzzzzzzz-0504-0706-0809-0a0b0c0d0e0f"),
        std::string("03020100+0504-0706-0809-0a0b0c0d0e0f"), std::string()}) {
    EXPECT_FALSE(uuid.InitializeFromString(std::string_view(bad))) << bad;
    EXPECT_EQ(before, uuid);
  }
}

TEST(UuidTest, NewUuidsAreVersion4Variant1) {
  for (int i = 0; i < 64; ++i) {
    UUID uuid;
    uuid.InitializeWithNew();
    const std::string text = uuid.ToString();
    EXPECT_EQ('4', text[14]) << text;
    EXPECT_NE(std::string::npos, std::string("89ab").find(text[19])) << text;
  }
}

class SettingsTest : public testing::Test {
 protected:
  base::FilePath path() const { return dir_.path().Append(L"settings.dat"); }
  testing_support::ScopedTempDir dir_;
};

TEST_F(SettingsTest, InitializeCreatesQuietly) {
  ScopedLogCapture log;
  Settings settings(path());
  ASSERT_TRUE(settings.Initialize());
  EXPECT_TRUE(log.captured().empty());
  const std::string content = ReadSettingsFile(path());
  ASSERT_EQ(40u, content.size());
  SettingsFileData data;
  memcpy(&data, content.data(), sizeof(data));
  EXPECT_EQ(kSettingsMagic, data.magic);
  EXPECT_EQ("sdWS", content.substr(0, 4));
  EXPECT_EQ(1u, data.version);
  EXPECT_EQ('4', data.client_id.ToString()[14]);
  UUID client_id;
  ASSERT_TRUE(settings.ReadClientId(&client_id));
  EXPECT_EQ(data.client_id, client_id);
  bool enabled = true;
  ASSERT_TRUE(settings.ReadUploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);
}

TEST_F(SettingsTest, DamagedFilesAreRewrittenWithNewClientId) {
  SettingsFileData valid = {};
  valid.magic = kSettingsMagic;
  valid.version = 1;
  valid.client_id.InitializeWithNew();
  const std::string good(reinterpret_cast<const char*>(&valid), sizeof(valid));
  std::string wrong_version = good;
  wrong_version[4] = 2;
  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  struct Case {
    std::string content;
    const char* message;  // nullptr: rewritten quietly.
  };
  const Case cases[] = {
      {good.substr(0, 39), "Settings file too small: minimum 40, observed 39"},
      {good.substr(0, 1), "Settings file too small: minimum 40, observed 1"},
      {wrong_version, "Settings version is not 1"},
      {wrong_magic, "Settings magic is not 1398236275"},
      {std::string(), nullptr},
  };
  for (const Case& c : cases) {
    WriteAll(path(), c.content);
    ScopedLogCapture log;
    Settings settings(path());
    UUID client_id;
    ASSERT_TRUE(settings.ReadClientId(&client_id)) << c.message;
    EXPECT_NE(valid.client_id, client_id);
    if (c.message)
      EXPECT_TRUE(log.Contains(2, c.message)) << c.message;
    else
      EXPECT_TRUE(log.captured().empty());
    const std::string content = ReadSettingsFile(path());
    ASSERT_EQ(40u, content.size());
    SettingsFileData data;
    memcpy(&data, content.data(), sizeof(data));
    EXPECT_EQ(client_id, data.client_id);
  }
}

TEST_F(SettingsTest, LongerFileIsReadFromItsStartAndCutOnWrite) {
  SettingsFileData valid = {};
  valid.magic = kSettingsMagic;
  valid.version = 1;
  valid.last_upload_attempt_time = 1234;
  valid.client_id.InitializeWithNew();
  WriteAll(path(), std::string(reinterpret_cast<const char*>(&valid), sizeof(valid)) + "tail");
  Settings settings(path());
  ASSERT_TRUE(settings.Initialize());
  UUID client_id;
  ASSERT_TRUE(settings.ReadClientId(&client_id));
  EXPECT_EQ(valid.client_id, client_id);
  int64_t time = 0;
  ASSERT_TRUE(settings.ReadLastUploadAttemptTime(&time));
  EXPECT_EQ(1234, time);
  ASSERT_TRUE(settings.WriteLastUploadAttemptTime(5678));
  EXPECT_EQ(40u, ReadSettingsFile(path()).size());
  ASSERT_TRUE(settings.ReadLastUploadAttemptTime(&time));
  EXPECT_EQ(5678, time);
  ASSERT_TRUE(settings.ReadClientId(&client_id));
  EXPECT_EQ(valid.client_id, client_id);
}

TEST_F(SettingsTest, MissingFileIsNotCreatedByReads) {
  ScopedLogCapture log;
  Settings settings(path());
  UUID client_id;
  EXPECT_FALSE(settings.ReadClientId(&client_id));
  EXPECT_TRUE(log.Contains(2, "CreateFile"));
  EXPECT_FALSE(base::PathExists(path()));
}

}  // namespace
}  // namespace snagwell
