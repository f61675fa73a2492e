/*
 * Checks the UUID text form and its parsing. It then tests Settings against a file in a fresh
 * temporary directory: quiet creation, repair of damaged files with a new client id, files longer
 * than 40 bytes, and reads of a missing file. SettingsLockTest opens a second handle on the file
 * to act as another process holding the lock. It routes lock waits through a fake wait, so
 * timeouts are measured without sleeping. Log output is captured per case to check which messages
 * appear, or that none do.
 */
#include "crash/client/settings.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "crash/test/fake_file_lock_wait.h"
#include "crash/util/file/file_io.h"
#include "crash/util/misc/uuid.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

using testing_support::ScopedLogCapture;

// The read's result is not checked; callers compare the returned text's size and content.
std::string ReadSettingsFile(const base::FilePath& path) {
  std::string content;
  base::ReadFileToString(path, &content);
  return content;
}

// A failed ASSERT here ends only this helper, not the calling test.
void WriteAll(const base::FilePath& path, const std::string& content) {
  ASSERT_TRUE(base::WriteFileFromView(path, content));
}

TEST(UuidTest, TextFormGroupsAreNumbers) {
  UUID uuid;
  // ToString prints the first 4, 2 and 2 bytes as little-endian numbers and the last 8 bytes in
  // order, so bytes 00 01 02 03 give 03020100.
  const uint8_t bytes[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                             0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  memcpy(&uuid, bytes, sizeof(uuid));
  EXPECT_EQ("03020100-0504-0706-0809-0a0b0c0d0e0f", uuid.ToString());
  EXPECT_EQ(L"03020100-0504-0706-0809-0a0b0c0d0e0f", uuid.ToWString());
  UUID parsed = {};
  // Parsing the wide form gives back the same 16 bytes.
  ASSERT_TRUE(parsed.InitializeFromString(std::wstring_view(uuid.ToWString())));
  EXPECT_EQ(uuid, parsed);
}

TEST(UuidTest, ParseRejectsWrongLengthAndKeepsValue) {
  UUID uuid;
  uuid.InitializeWithNew();
  const UUID before = uuid;
  const std::string text = uuid.ToString();
  // The bad inputs are 37 and 35 characters long, a non-hex first group, a wrong separator and the
  // empty string. Each must fail and leave uuid as it was.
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
    // Index 14 is the first digit of the third group, which holds the version. Index 19 starts the
    // fourth group, whose first digit is 8, 9, a or b for variant 1.
    EXPECT_EQ('4', text[14]) << text;
    EXPECT_NE(std::string::npos, std::string("89ab").find(text[19])) << text;
  }
}

class SettingsTest : public testing::Test {
 protected:
  // Each test gets a fresh temporary directory, so each starts without a settings file.
  base::FilePath path() const { return dir_.path().Append(L"settings.dat"); }
  testing_support::ScopedTempDir dir_;
};

TEST_F(SettingsTest, InitializeCreatesQuietly) {
  ScopedLogCapture log;
  Settings settings(path());
  ASSERT_TRUE(settings.Initialize());
  // Creation is silent: the probing opens log nothing, and reading the new empty file fails
  // quietly before the repair writes it.
  EXPECT_TRUE(log.captured().empty());
  const std::string content = ReadSettingsFile(path());
  ASSERT_EQ(40u, content.size());
  SettingsFileData data;
  memcpy(&data, content.data(), sizeof(data));
  EXPECT_EQ(kSettingsMagic, data.magic);
  // The magic's bytes are stored in little-endian order.
  EXPECT_EQ("sdWS", content.substr(0, 4));
  EXPECT_EQ(1u, data.version);
  EXPECT_EQ('4', data.client_id.ToString()[14]);
  UUID client_id;
  ASSERT_TRUE(settings.ReadClientId(&client_id));
  EXPECT_EQ(data.client_id, client_id);
  // Starts true so that reading false proves the value was written; a fresh file has options 0.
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
  // Byte 4 is the low byte of version, which makes the version 2.
  wrong_version[4] = 2;
  std::string wrong_magic = good;
  // Byte 0 is the magic's low byte.
  wrong_magic[0] = 'X';
  struct Case {
    std::string content;
    const char* message;  // nullptr: rewritten quietly.
  };
  // An empty file reads 0 bytes, which fails without a message, so only that case stays silent.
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
    // There is no Initialize: the failed shared-lock read inside ReadClientId leads to
    // RecoverSettings, which writes a new client id.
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
    // The id returned is the one now on disk.
    EXPECT_EQ(client_id, data.client_id);
  }
}

TEST_F(SettingsTest, LongerFileIsReadFromItsStartAndCutOnWrite) {
  SettingsFileData valid = {};
  valid.magic = kSettingsMagic;
  valid.version = 1;
  valid.last_upload_attempt_time = 1234;
  valid.client_id.InitializeWithNew();
  // A valid record followed by 4 extra bytes. Reads use the first 40, and the write truncates
  // before writing, which leaves 40 bytes.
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
  // The write kept the client id, since it changes only the time.
  ASSERT_TRUE(settings.ReadClientId(&client_id));
  EXPECT_EQ(valid.client_id, client_id);
}

TEST_F(SettingsTest, MissingFileIsNotCreatedByReads) {
  ScopedLogCapture log;
  Settings settings(path());
  UUID client_id;
  // A read opens without creating, so the failure is logged as CreateFile and the file stays
  // missing.
  EXPECT_FALSE(settings.ReadClientId(&client_id));
  EXPECT_TRUE(log.Contains(2, "CreateFile"));
  EXPECT_FALSE(base::PathExists(path()));
}

// Another handle (as another process would) holds the settings file's lock. The seam's
// clock moves only at the lock wait's pauses, so no test here sleeps.
class SettingsLockTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsFileData data = {};
    data.magic = kSettingsMagic;
    data.version = kSettingsVersion;
    data.last_upload_attempt_time = 1234;
    data.client_id.InitializeWithNew();
    client_id_ = data.client_id;
    content_.assign(reinterpret_cast<const char*>(&data), sizeof(data));
    WriteAll(path(), content_);
    // initialized_ reaches kValid before any lock is held, so its writes take the single
    // OPEN_ALWAYS path.
    ASSERT_TRUE(initialized_.Initialize());
    // A second handle, unlocked until Hold, stands in for another process.
    holder_ = OpenFileForReadAndWrite(path(), FileOpenMode::OpenExisting);
    ASSERT_NE(kInvalidFileHandle, holder_);
  }
  void TearDown() override { CheckedCloseFile(holder_); }

  void Hold(FileLocking kind) {
    // A zero timeout means the holder must get the lock at once.
    ASSERT_EQ(FileLockingResult::kSuccess,
              LoggingLockFile(holder_, path(), kind, base::TimeDelta()));
  }

  // Each settings operation, on a Settings object that is already initialised or not.
  struct Operation {
    const char* name;
    std::function<bool(Settings&)> run;
  };
  // Each check passes only when the value matches SetUp's file. The writes store 1234 again, so
  // the file's bytes do not change. The two writes cover both paths of
  // OpenForWritingAndReadSettings.
  std::vector<Operation> Operations() {
    return {
        {"Initialize", [](Settings& s) { return s.Initialize(); }},
        {"ReadClientId",
         [this](Settings& s) {
           UUID id;
           return s.ReadClientId(&id) && id == client_id_;
         }},
        {"ReadUploadsEnabled",
         [](Settings& s) {
           bool enabled = true;
           return s.ReadUploadsEnabled(&enabled) && !enabled;
         }},
        {"ReadLastUploadAttemptTime",
         [](Settings& s) {
           int64_t time = 0;
           return s.ReadLastUploadAttemptTime(&time) && time == 1234;
         }},
        {"WriteLastUploadAttemptTime (initialised)",
         [this](Settings&) { return initialized_.WriteLastUploadAttemptTime(1234); }},
        {"WriteLastUploadAttemptTime",
         [](Settings& s) { return s.WriteLastUploadAttemptTime(1234); }},
    };
  }

  UUID client_id_;
  std::string content_;
  // path() uses dir_ from the base class, which is constructed before this member.
  Settings initialized_{path()};
  FileHandle holder_ = kInvalidFileHandle;
  testing_support::FakeFileLockWait wait_;
  // Declared after wait_, so the seam is torn down before the wait it points to.
  ScopedFileLockWaitApiForTesting seam_{&wait_};
};

// A process that stopped while holding the lock (a crashed client, suspended for its capture)
// fails each operation once the deadline has passed, not later, with the file named in the
// log, and the file keeps its content and its client id: nothing is repaired on a guess.
TEST_F(SettingsLockTest, AHolderThatNeverLetsGoFailsEachOperationAtTheDeadline) {
  Hold(FileLocking::kExclusive);
  for (const Operation& operation : Operations()) {
    wait_.Reset();
    ScopedLogCapture log;
    Settings settings(path());
    EXPECT_FALSE(operation.run(settings)) << operation.name;
    // Each operation waits exactly one timeout: reads stop at the shared lock without repair, and
    // every exclusive lock that times out returns at once instead of trying the other opens.
    EXPECT_EQ(kSettingsLockTimeout, wait_.waited()) << operation.name;
    EXPECT_TRUE(
        log.Contains(base::LOGGING_ERROR, "LockFileEx " + path().AsUTF8Unsafe() +
                                              ": locked by another handle, gave up after 5000 ms"))
        << operation.name;
  }
  EXPECT_TRUE(LoggingUnlockFile(holder_));
  // Nothing was repaired or rewritten while the lock could not be taken.
  EXPECT_EQ(content_, ReadSettingsFile(path()));
}

// Readers share the lock with a reader; a writer waits for it.
TEST_F(SettingsLockTest, ASharedHolderKeepsOnlyWritersWaiting) {
  Hold(FileLocking::kShared);
  Settings settings(path());
  UUID id;
  EXPECT_TRUE(settings.ReadClientId(&id));
  EXPECT_EQ(client_id_, id);
  // A shared lock needs no wait, so waited stays zero and the write's wait below is measured
  // alone, without a Reset.
  EXPECT_EQ(base::TimeDelta(), wait_.waited());
  ScopedLogCapture log;
  EXPECT_FALSE(initialized_.WriteLastUploadAttemptTime(99));
  EXPECT_EQ(kSettingsLockTimeout, wait_.waited());
  EXPECT_TRUE(LoggingUnlockFile(holder_));
  EXPECT_EQ(content_, ReadSettingsFile(path()));
}

// The edge of the deadline: a holder that keeps the lock for nearly all of it, or lets go at
// the deadline itself, is waited for, and every operation does its work.
TEST_F(SettingsLockTest, AHolderThatLetsGoByTheDeadlineIsWaitedFor) {
  // The lock is released either 10 ms before the deadline or exactly at it.
  for (const base::TimeDelta held :
       {kSettingsLockTimeout - base::TimeDelta::FromMilliseconds(10), kSettingsLockTimeout}) {
    for (const Operation& operation : Operations()) {
      // Taken again on each pass, since the previous pass released it.
      Hold(FileLocking::kExclusive);
      wait_.Reset();
      bool holding = true;
      // Called at each pause of the lock wait with the time waited so far. Releasing the lock here
      // lets the next try succeed.
      wait_.set_at_pause([&](base::TimeDelta waited) {
        if (holding && waited >= held) {
          EXPECT_TRUE(LoggingUnlockFile(holder_));
          holding = false;
        }
      });
      ScopedLogCapture log;
      Settings settings(path());
      EXPECT_TRUE(operation.run(settings)) << operation.name << " " << held.InMilliseconds();
      EXPECT_FALSE(holding) << operation.name;
      EXPECT_LE(wait_.waited(), kSettingsLockTimeout) << operation.name;
      // A wait that ends in success logs nothing, and the valid file needs no repair.
      EXPECT_TRUE(log.captured().empty()) << operation.name;
      // Cleared before holding goes out of scope, so the stored callback never refers to it
      // afterwards.
      wait_.set_at_pause(nullptr);
    }
  }
  EXPECT_EQ(content_, ReadSettingsFile(path()));
}

}  // namespace
}  // namespace snagwell
