/*
 * Checks how the installer's shell utilities derive registration suffixes and identifiers, write
 * and verify the browser's registry entries, probe and change the default browser, and register
 * URL protocols, including the elevated relaunch of setup. Each test runs with a
 * ScopedRegistryOverride and a temporary directory holding two stub executables, and reads back
 * the registry through small helpers. FakeShell is installed both as the shell-registration API
 * and as the administrator API; it answers from its public fields and records each notification,
 * query, activation, opened URL and elevated launch for the tests to compare. Install details and
 * the suffix switch are process-wide, so SetLevel sets the former and TearDown resets both.
 */
#include "installer/util/shell_util.h"

#include <windows.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
// <wincrypt.h>, when a Windows header before this one reached it, defines X509_NAME, which
// BoringSSL declares as a type.
#undef X509_NAME
#include <openssl/md5.h>

#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/win/administrator_api.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "base/win/windows_version.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/installer_constants.h"
#include "installer/util/shell_registration_api.h"
#include "testing/os_version_info.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

// Plays the shell and the administrator question: answers as configured and records what
// reached it.
class FakeShell : public ShellRegistrationApi, public base::AdministratorApi {
 public:
  class Query : public AssociationQuery {
   public:
    explicit Query(FakeShell* shell) : shell_(shell) {}
    // Records the call as name/type, so http asked as type 1 becomes "http/1", before looking it
    // up; a name absent from defaults returns E_FAIL and leaves prog_id unchanged, which is how a
    // test makes one query fail.
    HRESULT QueryCurrentDefault(const std::wstring& name, int32_t type,
                                std::wstring* prog_id) override {
      shell_->queried.push_back(name + L"/" + std::to_wstring(type));
      auto it = shell_->defaults.find(name);
      if (it == shell_->defaults.end())
        return E_FAIL;
      *prog_id = it->second;
      return S_OK;
    }

   private:
    // Not owned; each Query is handed out by the FakeShell it points to and must not outlive it.
    FakeShell* shell_;
  };

  class Activator : public ApplicationActivator {
   public:
    explicit Activator(FakeShell* shell) : shell_(shell) {}
    // Records "app_id|arguments" so tests can compare the exact Settings pages asked for, and
    // returns activation_result so a test can make activation fail.
    HRESULT ActivateApplication(const std::wstring& app_id,
                                const std::wstring& arguments) override {
      shell_->activations.push_back(app_id + L"|" + arguments);
      return shell_->activation_result;
    }

   private:
    FakeShell* shell_;
  };

  bool IsUserAnAdmin() override { return is_admin; }
  void NotifyAssociationsChanged() override { ++notifications; }
  // A null result is what the tests use to reach kDefaultServiceUnavailable.
  std::unique_ptr<AssociationQuery> CreateAssociationQuery() override {
    return association_service ? std::make_unique<Query>(this) : nullptr;
  }
  // With activator_available false this is null, and ShowDefaultAppsSettingsForProtocol then
  // reports failure.
  std::unique_ptr<ApplicationActivator> CreateApplicationActivator() override {
    return activator_available ? std::make_unique<Activator>(this) : nullptr;
  }
  // The tests show 42 treated as success and 32 as failure, so shell_execute_result is set to 32
  // to make opening a settings URL fail.
  intptr_t ShellExecuteOpen(const std::wstring& url) override {
    executed_urls.push_back(url);
    return shell_execute_result;
  }
  // Stores the child's command line for inspection; launch_starts false makes the launch itself
  // fail, while launch_exit_code lets a started child report failure.
  bool LaunchElevatedAndWait(const base::CommandLine& command_line, DWORD* exit_code) override {
    launched.push_back(command_line);
    *exit_code = launch_exit_code;
    return launch_starts;
  }

  // Tests set the switches above the records before a call and read the records after; defaults
  // maps an association name to the ProgID the shell reports as current.
  bool is_admin = true;
  int notifications = 0;
  bool association_service = true;
  std::map<std::wstring, std::wstring> defaults;
  std::vector<std::wstring> queried;
  bool activator_available = true;
  HRESULT activation_result = S_OK;
  std::vector<std::wstring> activations;
  intptr_t shell_execute_result = 42;
  std::vector<std::wstring> executed_urls;
  bool launch_starts = true;
  DWORD launch_exit_code = 0;
  std::vector<base::CommandLine> launched;
};

// Each expected activation starts with this application ID followed by "|" and the page arguments,
// matching how Activator records it.
constexpr wchar_t kSettingsApp[] =
    L"windows.immersivecontrolpanel_cw5n1h2txyewy!microsoft.windows.immersivecontrolpanel";

// Returns nullopt when either the key or the value is missing, so a test can tell an absent value
// from one that is present but empty.
std::optional<std::wstring> ReadString(HKEY root, const std::wstring& key_path,
                                       const std::wstring& name) {
  base::RegistryKey key(root, key_path.c_str(), KEY_QUERY_VALUE);
  std::wstring value;
  if (!key.Valid() || key.ReadValue(name.c_str(), &value) != ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

// ASSERT_* in a void helper only returns from the helper, so a failed write ends this call and the
// test goes on with a recorded failure.
void WriteString(HKEY root, const std::wstring& key_path, const std::wstring& name,
                 const std::wstring& value) {
  base::RegistryKey key(root, key_path.c_str(), KEY_SET_VALUE);
  ASSERT_TRUE(key.Valid());
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(name.c_str(), value.c_str()));
}

// A key counts as present when it can be opened for query; values are not looked at.
bool HasKey(HKEY root, const std::wstring& key_path) {
  return base::RegistryKey(root, key_path.c_str(), KEY_QUERY_VALUE).Valid();
}

class ShellUtilTest : public ::testing::Test {
 protected:
  // Both executables are written as tiny files at absolute paths so registrations of exe_ can be
  // told apart from those of other_exe_; SetLevel(false) makes every test start as a per-user
  // install.
  void SetUp() override {
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(temp_.IsValid());
    exe_ = temp_.path().Append(L"vorelund.exe");
    ASSERT_TRUE(base::WriteFileFromView(exe_, "MZ"));
    other_exe_ = temp_.path().Append(L"other.exe");
    ASSERT_TRUE(base::WriteFileFromView(other_exe_, "MZ"));
    SetLevel(/*system_level=*/false);
  }
  // The suffix switch sits on the process-wide command line and the install details are global, so
  // leaving either set would change the next test's suffixes and hive.
  void TearDown() override {
    base::CommandLine::ForCurrentProcess()->RemoveSwitch(switches::kRegisterBreltoBrowserSuffix);
    SetInstallDetails(nullptr);
  }

  // Per-user (false) makes the code under test use SID-suffixed names in the user hive; system
  // level (true) uses unsuffixed names in the machine hive, as the tests below expect.
  static void SetLevel(bool system_level) {
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    details->set_system_level(system_level);
    SetInstallDetails(std::move(details));
  }

  // The open command expected for ProgIDs and protocols: the quoted path followed by
  // --single-argument %1.
  std::wstring Command(const base::FilePath& exe) const {
    return L"\"" + exe.value() + L"\" --single-argument %1";
  }

  // Registers `exe` as the ProgID (or client key) command under `suffix`.
  static void WriteProgIdCommand(HKEY root, const std::wstring& suffix, const base::FilePath& exe) {
    // Writes the same command text as Command(), under Software\Classes\TamsolinHTM<suffix>.
    WriteString(root, L"Software\\Classes\\TamsolinHTM" + suffix + L"\\shell\\open\\command", L"",
                L"\"" + exe.value() + L"\" --single-argument %1");
  }
  // The client key's command is the quoted path with no arguments, the same form registration
  // writes there.
  static void WriteClientCommand(HKEY root, const std::wstring& suffix, const base::FilePath& exe) {
    WriteString(
        root,
        L"Software\\Clients\\StartMenuInternet\\Vorelund" + suffix + L"\\shell\\open\\command", L"",
        L"\"" + exe.value() + L"\"");
  }

  // Declared first so the registry override and temp directory exist before SetUp and are torn
  // down last; shell_ comes before both overrides, so they are destroyed before the fake they
  // point to.
  testing_support::ScopedRegistryOverride registry_{L"ShellUtilTest"};
  testing_support::ScopedTempDir temp_;
  FakeShell shell_;
  ScopedShellRegistrationApiForTesting shell_override_{&shell_};
  base::ScopedAdministratorApiForTesting admin_override_{&shell_};
  base::FilePath exe_;
  base::FilePath other_exe_;
};

// ---- Registration suffix and identifiers --------------------------------------------------

std::vector<uint8_t> Base32Decode(const std::wstring& text) {
  // Decodes uppercase base32 without padding: each character adds 5 bits to buffer and a byte is
  // emitted once 8 are pending, leftover bits under 8 being dropped; 26 characters give 130 bits,
  // so 16 bytes with 2 bits discarded.
  static constexpr wchar_t kAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<uint8_t> bytes;
  uint32_t buffer = 0;
  int bits = 0;
  for (wchar_t c : text) {
    const wchar_t* at = std::wcschr(kAlphabet, c);
    // wcschr also matches the terminating NUL, so c == 0 is rejected separately; any character
    // outside the alphabet makes the whole result empty.
    if (!at || !c)
      return {};
    buffer = (buffer << 5) | static_cast<uint32_t>(at - kAlphabet);
    bits += 5;
    if (bits >= 8) {
      // Takes the top 8 of the pending bits; bits already emitted may later be shifted out of the
      // 32-bit buffer, which is harmless because only the low bits are read.
      bytes.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  return bytes;
}

// The suffix is a dot plus 26 base32 characters (27 in all), and those characters must decode to
// the MD5 of the SID string narrowed one character at a time; the last check shows a second call
// returns the same text.
TEST_F(ShellUtilTest, SidSuffixIsTheBase32Md5OfTheUserSid) {
  const std::wstring suffix = ShellUtil::GetUserSidSuffix();
  ASSERT_EQ(27u, suffix.size());
  ASSERT_EQ(L'.', suffix[0]);
  std::wstring sid;
  ASSERT_TRUE(base::GetCurrentUserSidString(&sid));
  const std::string narrow(sid.begin(), sid.end());
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const uint8_t*>(narrow.data()), narrow.size(), digest);
  EXPECT_EQ(std::vector<uint8_t>(digest, digest + 16), Base32Decode(suffix.substr(1)));
  EXPECT_EQ(suffix, ShellUtil::GetUserSidSuffix());
}

TEST_F(ShellUtilTest, UserNameSuffixIsTheWindowsUserName) {
  wchar_t name[256];
  DWORD size = 256;
  // size is in and out: it starts as the buffer length and the call returns the count written.
  ASSERT_TRUE(::GetUserNameW(name, &size));
  EXPECT_EQ(L"." + std::wstring(name), ShellUtil::GetUserNameSuffix());
}

TEST_F(ShellUtilTest, IdentifiersAreBuiltFromTheInstallMode) {
  const std::wstring sid = ShellUtil::GetUserSidSuffix();
  EXPECT_EQ(L"TamsolinHTM", ShellUtil::GetBrowserProgId(L""));
  EXPECT_EQ(L"TamsolinPDF.bob", ShellUtil::GetPdfProgId(L".bob"));
  // 38 is the 11 characters of "TamsolinHTM" plus the 27-character SID suffix.
  EXPECT_EQ(38u, ShellUtil::GetBrowserProgId(sid).size());
  EXPECT_EQ(L"TamsolinPDF" + sid, ShellUtil::GetPdfProgId(sid));
  EXPECT_EQ(L"Software\\Clients\\StartMenuInternet\\Vorelund",
            ShellUtil::GetStartMenuInternetKey(L""));
  EXPECT_EQ(L"Software\\Clients\\StartMenuInternet\\Vorelund.bob",
            ShellUtil::GetStartMenuInternetKey(L".bob"));
  // The icon location is the path, a comma and the index, negative indices included.
  EXPECT_EQ(L"C:\\b\\vorelund.exe,0",
            ShellUtil::FormatIconLocation(base::FilePath(L"C:\\b\\vorelund.exe"), 0));
  EXPECT_EQ(L"C:\\b\\v.exe,-12",
            ShellUtil::FormatIconLocation(base::FilePath(L"C:\\b\\v.exe"), -12));
}

// Accepted: the empty suffix and a dot followed by letters or spaces. Rejected: a missing leading
// dot, a lone dot, and any backslash, slash, quote, comma, colon or tab, each of which could reach
// another key or break a value; a 301-character suffix is also refused.
TEST_F(ShellUtilTest, RegistrationSuffixesThatCouldNameAnotherKeyAreRejected) {
  const struct {
    const wchar_t* suffix;
    bool valid;
  } kCases[] = {
      {L"", true},           {L".ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
      {L".Bob Smith", true}, {L"bob", false},
      {L".", false},         {L".a\\shell\\open\\command", false},
      {L".a/b", false},      {L".a\"b", false},
      {L".a,b", false},      {L".a:b", false},
      {L".a\tb", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.valid, ShellUtil::IsValidRegistrationSuffix(c.suffix)) << c.suffix;
  }
  EXPECT_FALSE(ShellUtil::IsValidRegistrationSuffix(L"." + std::wstring(300, L'a')));
}

TEST_F(ShellUtilTest, AppUserModelIdTakesTheSwitchOrTheUserSuffixAndStaysShort) {
  EXPECT_EQ(L"Vorelund", ShellUtil::GetAppUserModelId(false));
  EXPECT_EQ(L"Vorelund" + ShellUtil::GetUserSidSuffix(), ShellUtil::GetAppUserModelId(true));

  base::CommandLine* command_line = base::CommandLine::ForCurrentProcess();
  // The suffix is a dot plus 69 letters, 70 characters, so "Vorelund" plus it is 78; the id keeps
  // the first 32 and the last 32 characters, 64 in all.
  std::wstring long_suffix = L".";
  for (int i = 0; i < 69; ++i)
    long_suffix.push_back(static_cast<wchar_t>(L'a' + i % 26));
  command_line->AppendSwitchNative(switches::kRegisterBreltoBrowserSuffix, long_suffix);
  const std::wstring full = L"Vorelund" + long_suffix;
  const std::wstring id = ShellUtil::GetAppUserModelId(false);
  EXPECT_EQ(64u, id.size());
  EXPECT_EQ(full.substr(0, 32) + full.substr(full.size() - 32), id);

  // A switch suffix that would reach into another key is not used.
  command_line->RemoveSwitch(switches::kRegisterBreltoBrowserSuffix);
  // An invalid switch suffix is ignored, and with false the identifier falls back to having no
  // suffix.
  command_line->AppendSwitchNative(switches::kRegisterBreltoBrowserSuffix, L".x\\shell");
  EXPECT_EQ(L"Vorelund", ShellUtil::GetAppUserModelId(false));
}

// Machine-hive registration of exe_ is found alone; once the user hive names other_exe_ under the
// same suffix, exe_ no longer counts, while IsRegisteredAtMachineLevel still looks only at the
// machine hive.
TEST_F(ShellUtilTest, TheUserHivesCommandHidesTheMachineHivesCommand) {
  WriteProgIdCommand(HKEY_LOCAL_MACHINE, L".s", exe_);
  EXPECT_TRUE(ShellUtil::CheckRegistration(exe_, L".s", ShellUtil::kCheckProgId));
  EXPECT_FALSE(ShellUtil::CheckRegistration(other_exe_, L".s", ShellUtil::kCheckProgId));
  EXPECT_FALSE(ShellUtil::CheckRegistration(exe_, L".t", ShellUtil::kCheckProgId));

  WriteProgIdCommand(HKEY_CURRENT_USER, L".s", other_exe_);
  EXPECT_FALSE(ShellUtil::CheckRegistration(exe_, L".s", ShellUtil::kCheckProgId));

  WriteClientCommand(HKEY_LOCAL_MACHINE, L"", exe_);
  WriteClientCommand(HKEY_CURRENT_USER, L"", other_exe_);
  EXPECT_FALSE(ShellUtil::CheckRegistration(exe_, L"", ShellUtil::kCheckStartMenuInternet));
  EXPECT_TRUE(ShellUtil::IsRegisteredAtMachineLevel(exe_, L""));
  EXPECT_FALSE(ShellUtil::IsRegisteredAtMachineLevel(other_exe_, L""));
}

// Traces how GetCurrentInstallationSuffix and ChooseRegistrationSuffix react as ProgID and client
// keys for exe_ appear under different suffixes.
TEST_F(ShellUtilTest, SuffixFollowsWhatIsRegistered) {
  const std::wstring sid = ShellUtil::GetUserSidSuffix();
  const std::wstring user = ShellUtil::GetUserNameSuffix();
  // Nothing registered: the SID suffix.
  EXPECT_EQ(sid, ShellUtil::GetCurrentInstallationSuffix(exe_));
  EXPECT_EQ(sid, ShellUtil::ChooseRegistrationSuffix(exe_));

  // Registered earlier with the user-name suffix: kept.
  WriteProgIdCommand(HKEY_CURRENT_USER, user, exe_);
  WriteClientCommand(HKEY_CURRENT_USER, user, exe_);
  EXPECT_EQ(user, ShellUtil::GetCurrentInstallationSuffix(exe_));
  EXPECT_EQ(user, ShellUtil::ChooseRegistrationSuffix(exe_));

  // Registered without suffix: the empty suffix wins over the user name when choosing, and
  // for the current suffix the SID and user-name forms are asked first.
  WriteProgIdCommand(HKEY_CURRENT_USER, L"", exe_);
  WriteClientCommand(HKEY_CURRENT_USER, L"", exe_);
  EXPECT_EQ(L"", ShellUtil::ChooseRegistrationSuffix(exe_));
  EXPECT_EQ(user, ShellUtil::GetCurrentInstallationSuffix(exe_));
  ::RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\Classes\\TamsolinHTM" + user).c_str());
  EXPECT_EQ(L"", ShellUtil::GetCurrentInstallationSuffix(exe_));

  // A registration of another executable does not count.
  EXPECT_EQ(sid, ShellUtil::GetCurrentInstallationSuffix(other_exe_));

  // System level: always empty.
  SetLevel(true);
  // At system level a SID-suffixed user registration is ignored and both functions return the
  // empty suffix.
  WriteProgIdCommand(HKEY_CURRENT_USER, sid, exe_);
  EXPECT_EQ(L"", ShellUtil::GetCurrentInstallationSuffix(exe_));
  EXPECT_EQ(L"", ShellUtil::ChooseRegistrationSuffix(other_exe_));
}

// ---- Browser registration -----------------------------------------------------------------

struct Expected {
  std::wstring key;
  std::wstring name;
  std::wstring data;
};

TEST_F(ShellUtilTest, PerUserRegistrationWritesTheBrowserEntriesUnderTheUserHive) {
  // Short names for the table: s suffix, p browser ProgID, q PDF ProgID, a AppUserModelId, k
  // client key, qe quoted executable, c open command, i application icon location.
  const std::wstring s = ShellUtil::GetUserSidSuffix();
  const std::wstring p = L"TamsolinHTM" + s;
  const std::wstring q = L"TamsolinPDF" + s;
  const std::wstring a = L"Vorelund" + s;
  const std::wstring k = L"Software\\Clients\\StartMenuInternet\\Vorelund" + s;
  const std::wstring e = exe_.value();
  const std::wstring qe = L"\"" + e + L"\"";
  const std::wstring c = Command(exe_);
  const std::wstring i = e + L",0";
  // Leftovers of earlier releases, which the registration removes.
  WriteString(HKEY_CURRENT_USER, L"Software\\Classes\\.pdf\\OpenWithProgids", p, L"");
  WriteString(HKEY_CURRENT_USER, L"Software\\Classes\\" + p + L"\\shell\\open\\command",
              L"DelegateExecute", L"{A2DF06F9-A21A-44A8-8A99-8B9C84F29160}");
  WriteString(HKEY_CURRENT_USER, L"Software\\Classes\\" + a + L"\\.exe\\shell\\open", L"CommandId",
              L"Browser.Launch");
  WriteString(HKEY_CURRENT_USER, L"Software\\Classes\\" + a + L"\\.exe\\shell\\run", L"", L"x");

  // An empty suffix on a per-user install still produces SID-suffixed names, as the table's use of
  // s shows; one change notification is sent per registration that wrote something.
  ASSERT_TRUE(ShellUtil::RegisterBreltoBrowser(exe_, L""));
  EXPECT_EQ(1, shell_.notifications);

  // Icon indices: 3 for the HTML document, 4 for the PDF document and 0 for the application and
  // client key.
  const Expected kExpected[] = {
      {L"Software\\Classes\\" + p, L"", L"Tamsolin HTML Document"},
      {L"Software\\Classes\\" + p + L"\\DefaultIcon", L"", e + L",3"},
      {L"Software\\Classes\\" + p + L"\\shell\\open\\command", L"", c},
      {L"Software\\Classes\\" + p, L"AppUserModelId", a},
      {L"Software\\Classes\\" + p + L"\\Application", L"AppUserModelId", a},
      {L"Software\\Classes\\" + p + L"\\Application", L"ApplicationIcon", i},
      {L"Software\\Classes\\" + p + L"\\Application", L"ApplicationName", L"Tamsolin"},
      {L"Software\\Classes\\" + p + L"\\Application", L"ApplicationDescription",
       L"Access the Internet"},
      {L"Software\\Classes\\" + p + L"\\Application", L"ApplicationCompany",
       L"The Tamsolin Authors"},
      {L"Software\\Classes\\" + q, L"", L"Tamsolin PDF Document"},
      {L"Software\\Classes\\" + q + L"\\DefaultIcon", L"", e + L",4"},
      {L"Software\\Classes\\" + q + L"\\shell\\open\\command", L"", c},
      {k, L"", L"Tamsolin"},
      {k + L"\\shell\\open\\command", L"", qe},
      {k + L"\\DefaultIcon", L"", i},
      {k + L"\\InstallInfo", L"ReinstallCommand", qe + L" --make-default-browser"},
      {k + L"\\InstallInfo", L"HideIconsCommand", qe + L" --hide-icons"},
      {k + L"\\InstallInfo", L"ShowIconsCommand", qe + L" --show-icons"},
      {L"Software\\RegisteredApplications", L"Vorelund" + s, k + L"\\Capabilities"},
      {k + L"\\Capabilities", L"ApplicationIcon", i},
      {k + L"\\Capabilities", L"ApplicationName", L"Tamsolin"},
      {k + L"\\Capabilities\\Startmenu", L"StartMenuInternet", L"Vorelund" + s},
      {k + L"\\Capabilities\\FileAssociations", L".webp", p},
      {k + L"\\Capabilities\\FileAssociations", L".pdf", q},
      {k + L"\\Capabilities\\URLAssociations", L"webcal", p},
      {k + L"\\Capabilities\\URLAssociations", L"vorelund", p},
      {L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vorelund.exe", L"", e},
      {L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vorelund.exe", L"Path",
       temp_.path().value()},
      {L"Software\\Classes\\.xhtml\\OpenWithProgids", p, L""},
      {L"Software\\Classes\\.pdf\\OpenWithProgids", q, L""},
      {L"Software\\Classes\\vorelund", L"", L"URL:vorelund"},
      {L"Software\\Classes\\vorelund", L"URL Protocol", L""},
      {L"Software\\Classes\\vorelund\\shell\\open\\command", L"", c},
  };
  for (const Expected& x : kExpected) {
    EXPECT_EQ(std::optional<std::wstring>(x.data), ReadString(HKEY_CURRENT_USER, x.key, x.name))
        << x.key << " : " << x.name;
  }
  // IconsVisible is a DWORD, so it is read separately from the string table and must be 1.
  DWORD visible = 0;
  EXPECT_EQ(ERROR_SUCCESS,
            base::RegistryKey(HKEY_CURRENT_USER, (k + L"\\InstallInfo").c_str(), KEY_QUERY_VALUE)
                .ReadValueDW(L"IconsVisible", &visible));
  EXPECT_EQ(1u, visible);
  EXPECT_FALSE(ReadString(HKEY_CURRENT_USER, L"Software\\Classes\\.pdf\\OpenWithProgids", p));
  EXPECT_FALSE(ReadString(HKEY_CURRENT_USER, L"Software\\Classes\\" + p + L"\\shell\\open\\command",
                          L"DelegateExecute"));
  EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, L"Software\\Classes\\" + a + L"\\.exe\\shell"));
  // A per-user registration writes nothing under the machine hive's Software key.
  EXPECT_FALSE(HasKey(HKEY_LOCAL_MACHINE, L"Software"));
}

TEST_F(ShellUtilTest, ASecondRegistrationFindsEverythingInPlace) {
  ASSERT_TRUE(ShellUtil::RegisterBreltoBrowser(exe_, L""));
  ASSERT_EQ(1, shell_.notifications);
  // With every entry already in place nothing is written and no notification is sent.
  EXPECT_TRUE(ShellUtil::RegisterBreltoBrowser(exe_, L""));
  EXPECT_EQ(1, shell_.notifications);

  // One changed value is enough to register again.
  const std::wstring k = ShellUtil::GetStartMenuInternetKey(ShellUtil::GetUserSidSuffix());
  // Changing a single value is enough to make the next call write again, restore the command and
  // notify a second time.
  WriteString(HKEY_CURRENT_USER, k + L"\\shell\\open\\command", L"", L"\"C:\\other.exe\"");
  EXPECT_TRUE(ShellUtil::RegisterBreltoBrowser(exe_, ShellUtil::GetUserSidSuffix()));
  EXPECT_EQ(2, shell_.notifications);
  EXPECT_EQ(L"\"" + exe_.value() + L"\"",
            ReadString(HKEY_CURRENT_USER, k + L"\\shell\\open\\command", L""));
}

TEST_F(ShellUtilTest, PerUserEntriesFoundInTheMachineHiveCountAsInPlace) {
  ASSERT_TRUE(ShellUtil::RegisterBreltoBrowser(exe_, L""));
  // Moves the whole per-user registration into the machine hive; the next call must find it
  // complete there and not recreate anything under the user hive.
  base::RegistryKey machine_software(HKEY_LOCAL_MACHINE, L"Software", KEY_ALL_ACCESS);
  ASSERT_EQ(ERROR_SUCCESS,
            ::RegCopyTreeW(HKEY_CURRENT_USER, L"Software", machine_software.Handle()));
  ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software"));

  EXPECT_TRUE(ShellUtil::RegisterBreltoBrowser(exe_, ShellUtil::GetUserSidSuffix()));
  EXPECT_EQ(1, shell_.notifications);
  EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, L"Software\\Clients"));
}

TEST_F(ShellUtilTest, SystemLevelRegistrationUsesTheMachineHiveWithoutSuffix) {
  SetLevel(true);
  ASSERT_TRUE(ShellUtil::RegisterBreltoBrowser(exe_, L""));
  const std::wstring k = L"Software\\Clients\\StartMenuInternet\\Vorelund";
  EXPECT_EQ(L"Tamsolin", ReadString(HKEY_LOCAL_MACHINE, k, L""));
  EXPECT_EQ(k + L"\\Capabilities",
            ReadString(HKEY_LOCAL_MACHINE, L"Software\\RegisteredApplications", L"Vorelund"));
  EXPECT_EQ(L"Vorelund",
            ReadString(HKEY_LOCAL_MACHINE, L"Software\\Classes\\TamsolinHTM", L"AppUserModelId"));
  EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, L"Software\\Clients"));
}

// Without administrator rights a system-level registration that still has work to do fails, writes
// no key and sends no notification, in both the strict and best-effort forms.
TEST_F(ShellUtilTest, SystemLevelRegistrationWithoutAdministratorFailsAndWritesNothing) {
  SetLevel(true);
  shell_.is_admin = false;
  EXPECT_FALSE(ShellUtil::RegisterBreltoBrowser(exe_, L""));
  EXPECT_FALSE(ShellUtil::RegisterBreltoBrowserBestEffort(exe_));
  EXPECT_FALSE(HasKey(HKEY_LOCAL_MACHINE, L"Software\\Clients"));
  EXPECT_EQ(0, shell_.notifications);

  // A registration that is already complete needs no rights.
  shell_.is_admin = true;
  ASSERT_TRUE(ShellUtil::RegisterBreltoBrowser(exe_, L""));
  // Once everything is in place nothing needs writing, so the missing rights no longer matter.
  shell_.is_admin = false;
  EXPECT_TRUE(ShellUtil::RegisterBreltoBrowser(exe_, L""));
}

// Cases: an executable path containing a quote, a relative path, a suffix argument with
// backslashes, and switch suffixes with a backslash or without a leading dot; each must fail
// before any client key is written.
TEST_F(ShellUtilTest, RegistrationRefusesPathsAndSuffixesThatWouldBreakOut) {
  const struct {
    const wchar_t* exe;
    const wchar_t* suffix;
    const wchar_t* switch_suffix;
  } kCases[] = {
      {L"C:\\b\\a\" --evil.exe", L"", nullptr},
      {L"vorelund.exe", L"", nullptr},
      {nullptr, L".x\\shell\\open\\command", nullptr},
      {nullptr, L"", L".x\\..\\HKLM"},
      {nullptr, L"", L"nodot"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.exe ? c.exe : L"") << c.suffix);
    base::CommandLine* command_line = base::CommandLine::ForCurrentProcess();
    // Cleared for each case so a switch from an earlier case does not carry over.
    command_line->RemoveSwitch(switches::kRegisterBreltoBrowserSuffix);
    if (c.switch_suffix)
      command_line->AppendSwitchNative(switches::kRegisterBreltoBrowserSuffix, c.switch_suffix);
    const base::FilePath exe = c.exe ? base::FilePath(c.exe) : exe_;
    EXPECT_FALSE(ShellUtil::RegisterBreltoBrowser(exe, c.suffix));
    EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, L"Software\\Clients"));
  }
}

TEST_F(ShellUtilTest, ASwitchGivenSuffixNamesTheRegistration) {
  base::CommandLine::ForCurrentProcess()->AppendSwitchNative(switches::kRegisterBreltoBrowserSuffix,
                                                             L".dev");
  // The switch's suffix wins over the empty argument and names both the client key and the
  // AppUserModelId.
  ASSERT_TRUE(ShellUtil::RegisterBreltoBrowser(exe_, L""));
  EXPECT_EQ(L"Tamsolin", ReadString(HKEY_CURRENT_USER,
                                    L"Software\\Clients\\StartMenuInternet\\Vorelund.dev", L""));
  EXPECT_EQ(L"Vorelund.dev", ReadString(HKEY_CURRENT_USER, L"Software\\Classes\\TamsolinHTM.dev",
                                        L"AppUserModelId"));
}

TEST_F(ShellUtilTest, AFailedFirstListIsRolledBackAndStopsTheSecond) {
  // The App Paths key is named after the executable; a key name over 255 characters cannot
  // be created, so the first list fails there.
  const base::FilePath long_exe = temp_.path().Append(std::wstring(300, L'v') + L".exe");
  // The failure rolls back the first list, so not even the ProgID is left, and the second list is
  // never attempted; one notification is still recorded.
  EXPECT_FALSE(ShellUtil::RegisterBreltoBrowser(long_exe, L".a"));
  EXPECT_EQ(1, shell_.notifications);
  EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, L"Software\\Classes\\TamsolinHTM.a"));
  EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, L"Software\\Clients"));
  EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, L"Software\\RegisteredApplications"));

  // Best effort: every other entry is written.
  EXPECT_TRUE(ShellUtil::RegisterBreltoBrowserImpl(long_exe, L".a", /*best_effort=*/true));
  EXPECT_EQ(L"Tamsolin HTML Document",
            ReadString(HKEY_CURRENT_USER, L"Software\\Classes\\TamsolinHTM.a", L""));
  EXPECT_EQ(L"Tamsolin", ReadString(HKEY_CURRENT_USER,
                                    L"Software\\Clients\\StartMenuInternet\\Vorelund.a", L""));
}

// ---- Default browser ----------------------------------------------------------------------

TEST_F(ShellUtilTest, ProbeAnswersFromTheCurrentDefaults) {
  // Cases: an empty name list counts as default; a missing service gives
  // kDefaultServiceUnavailable; one foreign, suffixed, differently cased or failed answer makes it
  // not default; the PDF ProgID counts only for .pdf.
  SetLevel(true);  // The browser's ProgIDs carry no suffix.
  const struct {
    const char* label;
    bool service;
    std::map<std::wstring, std::wstring> defaults;
    std::vector<std::wstring> names;
    ShellUtil::AssociationType type;
    ShellUtil::DefaultState expected;
  } kCases[] = {
      {"no names", true, {}, {}, ShellUtil::kUrlProtocol, ShellUtil::kIsDefault},
      {"no service",
       false,
       {},
       {L"http"},
       ShellUtil::kUrlProtocol,
       ShellUtil::kDefaultServiceUnavailable},
      {"both ours",
       true,
       {{L"http", L"TamsolinHTM"}, {L"https", L"TamsolinHTM"}},
       {L"http", L"https"},
       ShellUtil::kUrlProtocol,
       ShellUtil::kIsDefault},
      {"other browser",
       true,
       {{L"http", L"TamsolinHTM"}, {L"https", L"OtherHTML"}},
       {L"http", L"https"},
       ShellUtil::kUrlProtocol,
       ShellUtil::kNotDefault},
      {"another user's install",
       true,
       {{L"http", L"TamsolinHTM.bob"}},
       {L"http"},
       ShellUtil::kUrlProtocol,
       ShellUtil::kNotDefault},
      {"different case",
       true,
       {{L"http", L"tamsolinhtm"}},
       {L"http"},
       ShellUtil::kUrlProtocol,
       ShellUtil::kNotDefault},
      {"query fails",
       true,
       {{L"http", L"TamsolinHTM"}},
       {L"http", L"https"},
       ShellUtil::kUrlProtocol,
       ShellUtil::kNotDefault},
      {"pdf by the pdf ProgID",
       true,
       {{L".pdf", L"TamsolinPDF"}},
       {L".pdf"},
       ShellUtil::kFileExtension,
       ShellUtil::kIsDefault},
      {"pdf ProgID for html",
       true,
       {{L".html", L"TamsolinPDF"}},
       {L".html"},
       ShellUtil::kFileExtension,
       ShellUtil::kNotDefault},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    shell_.association_service = c.service;
    shell_.defaults = c.defaults;
    EXPECT_EQ(c.expected, ShellUtil::ProbeDefaultHandlers(exe_, c.names, c.type));
  }
}

// A per-user install is default only when the SID-suffixed ProgID is current; the bare ProgID
// belongs to a system-level install.
TEST_F(ShellUtilTest, ProbeOfAPerUserInstallWantsItsSuffixedProgId) {
  shell_.defaults = {{L"http", L"TamsolinHTM" + ShellUtil::GetUserSidSuffix()}};
  EXPECT_EQ(ShellUtil::kIsDefault,
            ShellUtil::ProbeDefaultHandlers(exe_, {L"http"}, ShellUtil::kUrlProtocol));
  shell_.defaults = {{L"http", L"TamsolinHTM"}};
  EXPECT_EQ(ShellUtil::kNotDefault,
            ShellUtil::ProbeDefaultHandlers(exe_, {L"http"}, ShellUtil::kUrlProtocol));
}

TEST_F(ShellUtilTest, ProbeOfASecondaryModeCountsThePrimaryModesProgIds) {
  // A copy of the primary mode with index 1 and its own prefixes stands for a secondary mode at
  // system level.
  InstallMode dev_mode = kInstallModes[PRIMARY_INSTALL_INDEX];
  dev_mode.index = 1;
  dev_mode.browser_prog_id_prefix = L"TamsolinDevHTM";
  dev_mode.pdf_prog_id_prefix = L"TamsolinDevPDF";
  auto details = std::make_unique<InstallDetails>();
  details->set_mode(&dev_mode);
  details->set_system_level(true);
  SetInstallDetails(std::move(details));

  const struct {
    const wchar_t* name;
    const wchar_t* current;
    ShellUtil::AssociationType type;
    ShellUtil::DefaultState expected;
  } kCases[] = {
      {L"http", L"TamsolinDevHTM", ShellUtil::kUrlProtocol, ShellUtil::kIsDefault},
      {L"http", L"TamsolinHTM", ShellUtil::kUrlProtocol, ShellUtil::kOtherModeIsDefault},
      {L"http", L"TamsolinHTM.bob", ShellUtil::kUrlProtocol, ShellUtil::kOtherModeIsDefault},
      {L"http", L"TamsolinHTMX", ShellUtil::kUrlProtocol, ShellUtil::kNotDefault},
      {L"http", L"OtherHTML", ShellUtil::kUrlProtocol, ShellUtil::kNotDefault},
      {L".pdf", L"TamsolinDevPDF", ShellUtil::kFileExtension, ShellUtil::kIsDefault},
      {L".pdf", L"TamsolinPDF.bob", ShellUtil::kFileExtension, ShellUtil::kOtherModeIsDefault},
      {L".html", L"TamsolinPDF", ShellUtil::kFileExtension, ShellUtil::kNotDefault},
  };
  // The primary mode's ProgID, with or without a dot suffix, gives kOtherModeIsDefault;
  // "TamsolinHTMX" has no dot before the extra text, so it is not treated as the primary mode.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.current);
    shell_.defaults = {{c.name, c.current}};
    EXPECT_EQ(c.expected, ShellUtil::ProbeDefaultHandlers(exe_, {c.name}, c.type));
  }
  // One name of this mode and one of the primary mode: the other mode counts.
  shell_.defaults = {{L"http", L"TamsolinDevHTM"}, {L"https", L"TamsolinHTM"}};
  EXPECT_EQ(ShellUtil::kOtherModeIsDefault,
            ShellUtil::ProbeDefaultHandlers(exe_, {L"http", L"https"}, ShellUtil::kUrlProtocol));
}

TEST_F(ShellUtilTest, MakeDefaultOfTheDefaultBrowserOnlyWritesUserAssociations) {
  // When the browser is already default, MakeBreltoDefault opens no Settings page and only writes
  // the user-hive associations checked below.
  SetLevel(true);
  shell_.defaults = {{L"http", L"TamsolinHTM"}, {L"https", L"TamsolinHTM"}};
  EXPECT_TRUE(ShellUtil::MakeBreltoDefault(exe_));
  EXPECT_TRUE(shell_.activations.empty());
  EXPECT_TRUE(shell_.executed_urls.empty());
  const std::wstring c = Command(exe_);
  const Expected kExpected[] = {
      {L"Software\\Classes\\.htm", L"", L"TamsolinHTM"},
      {L"Software\\Classes\\.xhtml", L"", L"TamsolinHTM"},
      {L"Software\\Classes\\https", L"URL Protocol", L""},
      {L"Software\\Classes\\https\\DefaultIcon", L"", exe_.value() + L",0"},
      {L"Software\\Classes\\http\\shell\\open\\command", L"", c},
      {L"Software\\Classes\\http\\shell\\open\\ddeexec", L"", L""},
      {L"Software\\Classes\\http\\shell", L"", L"open"},
      {L"Software\\Clients\\StartMenuInternet", L"", L"Vorelund"},
  };
  for (const Expected& x : kExpected) {
    EXPECT_EQ(std::optional<std::wstring>(x.data), ReadString(HKEY_CURRENT_USER, x.key, x.name))
        << x.key;
  }
  // .webp is listed under FileAssociations but gets no user-level class default here.
  EXPECT_FALSE(ReadString(HKEY_CURRENT_USER, L"Software\\Classes\\.webp", L""));
  // The browser itself was registered at machine level first.
  EXPECT_EQ(L"Tamsolin",
            ReadString(HKEY_LOCAL_MACHINE, L"Software\\Clients\\StartMenuInternet\\Vorelund", L""));
}

TEST_F(ShellUtilTest, MakeDefaultOpensTheSettingsForTheRunningRelease) {
  SetLevel(true);
  shell_.defaults = {{L"http", L"OtherHTML"}};
  {
    // On the win10 version two activations are expected, the default-apps page and then its
    // browser target, and no URL is opened.
    auto win10 = testing_support::MakeOsVersionInfo(10, 19045);
    base::ScopedOsVersionInfoForTesting scoped(win10.get());
    EXPECT_TRUE(ShellUtil::MakeBreltoDefault(exe_));
    EXPECT_EQ((std::vector<std::wstring>{
                  std::wstring(kSettingsApp) + L"|page=SettingsPageAppsDefaults",
                  std::wstring(kSettingsApp) +
                      L"|page=SettingsPageAppsDefaults&target=SystemSettings_DefaultApps_Browser"}),
              shell_.activations);
    EXPECT_TRUE(shell_.executed_urls.empty());
  }
  shell_.activations.clear();
  {
    // On the win11 version the registered-application settings URL for the machine-level name is
    // opened instead of any activation.
    auto win11 = testing_support::MakeOsVersionInfo(10, 22631);
    base::ScopedOsVersionInfoForTesting scoped(win11.get());
    EXPECT_TRUE(ShellUtil::MakeBreltoDefault(exe_));
    EXPECT_EQ(std::vector<std::wstring>{L"ms-settings:defaultapps?registeredAppMachine=Vorelund"},
              shell_.executed_urls);
    EXPECT_TRUE(shell_.activations.empty());

    // The registered-application page fails: the default-apps page alone.
    shell_.shell_execute_result = 32;
    EXPECT_TRUE(ShellUtil::MakeBreltoDefault(exe_));
    EXPECT_EQ(
        std::vector<std::wstring>{std::wstring(kSettingsApp) + L"|page=SettingsPageAppsDefaults"},
        shell_.activations);
  }
  // When another browser is default, no user-hive http class is written.
  EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, L"Software\\Classes\\http"));
}

// The second activation's target depends on the protocol, compared regardless of case as HTTP
// shows: browser for HTTP, email for mailto, the protocol view for others, and none for an empty
// protocol.
TEST_F(ShellUtilTest, SettingsPageTargetsFollowTheProtocol) {
  auto win10 = testing_support::MakeOsVersionInfo(10, 19045);
  base::ScopedOsVersionInfoForTesting scoped(win10.get());
  const struct {
    const wchar_t* protocol;
    const wchar_t* second_arguments;  // Null: the page alone.
  } kCases[] = {
      {L"HTTP", L"page=SettingsPageAppsDefaults&target=SystemSettings_DefaultApps_Browser"},
      {L"mailto", L"page=SettingsPageAppsDefaults&target=SystemSettings_DefaultApps_Email"},
      {L"irc", L"page=SettingsPageAppsDefaults&target=SettingsPageAppsDefaultsProtocolView"},
      {L"", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.protocol);
    shell_.activations.clear();
    EXPECT_TRUE(ShowDefaultAppsSettingsForProtocol(c.protocol));
    std::vector<std::wstring> expected = {std::wstring(kSettingsApp) +
                                          L"|page=SettingsPageAppsDefaults"};
    if (c.second_arguments)
      expected.push_back(std::wstring(kSettingsApp) + L"|" + c.second_arguments);
    EXPECT_EQ(expected, shell_.activations);
  }
  // Either a failed activation or a missing activator makes the call return false.
  shell_.activation_result = E_FAIL;
  EXPECT_FALSE(ShowDefaultAppsSettingsForProtocol(L"http"));
  shell_.activator_available = false;
  EXPECT_FALSE(ShowDefaultAppsSettingsForProtocol(L"http"));
}

TEST_F(ShellUtilTest, AppSettingsUrlEscapesTheName) {
  // Space becomes %20 and & becomes %26; true selects registeredAppUser and false
  // registeredAppMachine.
  EXPECT_TRUE(ShowDefaultAppsSettingsForApp(L"Vorelund.A B&c", true));
  EXPECT_TRUE(ShowDefaultAppsSettingsForApp(L"Vorelund", false));
  EXPECT_EQ(
      (std::vector<std::wstring>{L"ms-settings:defaultapps?registeredAppUser=Vorelund.A%20B%26c",
                                 L"ms-settings:defaultapps?registeredAppMachine=Vorelund"}),
      shell_.executed_urls);
  shell_.shell_execute_result = 32;
  EXPECT_FALSE(ShowDefaultAppsSettingsForApp(L"Vorelund", false));
}

TEST_F(ShellUtilTest, DefaultBrowserStateIsRecordedInTheBeacons) {
  // Beacons live under Software\Vorelund in the 32-bit view of the user hive.
  const auto has_beacon = [](const wchar_t* name) {
    base::RegistryKey key(HKEY_CURRENT_USER, L"Software\\Vorelund",
                          KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    return key.Valid() && key.HasValue(name);
  };
  shell_.association_service = false;
  // With no association service nothing is queried and no beacon is written.
  EXPECT_EQ(ShellUtil::kDefaultServiceUnavailable, ShellUtil::GetDefaultBrowserState(exe_));
  EXPECT_FALSE(has_beacon(L"FirstNotDefault"));

  shell_.association_service = true;
  EXPECT_EQ(ShellUtil::kNotDefault, ShellUtil::GetDefaultBrowserState(exe_));
  EXPECT_TRUE(has_beacon(L"FirstNotDefault"));
  EXPECT_FALSE(has_beacon(L"LastWasDefault"));

  const std::wstring ours = L"TamsolinHTM" + ShellUtil::GetUserSidSuffix();
  shell_.defaults = {{L"http", ours}, {L"https", ours}};
  EXPECT_EQ(ShellUtil::kIsDefault, ShellUtil::GetDefaultBrowserState(exe_));
  EXPECT_TRUE(has_beacon(L"LastWasDefault"));
  EXPECT_FALSE(has_beacon(L"FirstNotDefault"));
  // The first call queried nothing; the second asked http, got E_FAIL and stopped; the third asked
  // http and https, type 1 each.
  EXPECT_EQ((std::vector<std::wstring>{L"http/1", L"http/1", L"https/1"}), shell_.queried);
}

TEST_F(ShellUtilTest, TheLegacyRunVerbIsRemovedEvenWhenEverythingIsInPlace) {
  // The best-effort form also removes the legacy run verb when every other entry is already in
  // place, without a second notification.
  ASSERT_TRUE(ShellUtil::RegisterBreltoBrowserBestEffort(exe_));
  const std::wstring run_key =
      L"Software\\Classes\\Vorelund" + ShellUtil::GetUserSidSuffix() + L"\\.exe\\shell\\run";
  WriteString(HKEY_CURRENT_USER, run_key + L"\\command", L"", L"x");
  EXPECT_TRUE(ShellUtil::RegisterBreltoBrowserBestEffort(exe_));
  EXPECT_EQ(1, shell_.notifications);
  EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, run_key));
}

// ---- Protocol registration ----------------------------------------------------------------

TEST_F(ShellUtilTest, ProtocolTextParsesToASortedMapOfValidPairs) {
  // Results are sorted by protocol; a repeated protocol keeps its first handler; empty text or a
  // pair without a colon gives nullopt; invalid pairs are dropped, and if none remain the result
  // is nullopt.
  const struct {
    const wchar_t* text;
    std::optional<ProtocolAssociations> expected;
  } kCases[] = {
      {L"tel:TelHandler,mailto:MailHandler",
       ProtocolAssociations{{L"mailto", L"MailHandler"}, {L"tel", L"TelHandler"}}},
      {L"mailto:First,tel:T,mailto:Second",
       ProtocolAssociations{{L"mailto", L"First"}, {L"tel", L"T"}}},
      {L"", std::nullopt},
      {L"mailto", std::nullopt},
      // Pairs that would reach outside "Software\Classes\<protocol>" are dropped.
      {L"http\\shell\\open\\command:X,tel:T", ProtocolAssociations{{L"tel", L"T"}}},
      {L"web+app:H.1", ProtocolAssociations{{L"web+app", L"H.1"}}},
      {L"1abc:X,tel:a\\b", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.expected, ParseProtocolAssociations(c.text)) << c.text;
  }
}

TEST_F(ShellUtilTest, ProtocolRegistrationWritesAssociationsAndRegistersTheBrowser) {
  const ProtocolAssociations associations = {{L"mailto", L"MailProgId"}, {L"tel", L"TelProgId"}};
  // A per-user call with rights writes the protocol handlers into URLAssociations beside the
  // browser's own http entry, adds the protocol classes, and registers the browser once.
  ASSERT_TRUE(ShellUtil::RegisterBreltoBrowserElevated(exe_, L".dev", associations, false));
  const std::wstring urls =
      L"Software\\Clients\\StartMenuInternet\\Vorelund.dev\\Capabilities"
      L"\\URLAssociations";
  EXPECT_EQ(L"MailProgId", ReadString(HKEY_CURRENT_USER, urls, L"mailto"));
  EXPECT_EQ(L"TelProgId", ReadString(HKEY_CURRENT_USER, urls, L"tel"));
  EXPECT_EQ(L"", ReadString(HKEY_CURRENT_USER, L"Software\\Classes\\tel", L"URL Protocol"));
  EXPECT_EQ(L"TamsolinHTM.dev", ReadString(HKEY_CURRENT_USER, urls, L"http"));
  EXPECT_EQ(1, shell_.notifications);

  // Already in place: nothing is written and the browser is not registered again.
  ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\tel"));
  EXPECT_TRUE(ShellUtil::RegisterBreltoBrowserElevated(exe_, L".dev", associations, false));
  EXPECT_EQ(1, shell_.notifications);
  EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, L"Software\\Classes\\tel"));

  // Protocols or values that would name another key are refused.
  EXPECT_FALSE(
      ShellUtil::RegisterBreltoBrowserElevated(exe_, L".dev", {{L"http\\shell", L"X"}}, false));
  EXPECT_FALSE(
      ShellUtil::RegisterBreltoBrowserElevated(exe_, L".dev", {{L"irc", L"a,b:c"}}, false));
  EXPECT_FALSE(ShellUtil::RegisterBreltoBrowserElevated(exe_, L".x\\y", {{L"irc", L"I"}}, false));
  EXPECT_FALSE(ShellUtil::RegisterBreltoBrowserElevated(base::FilePath(L"C:\\a\" --evil.exe"),
                                                        L".dev", {{L"irc", L"I"}}, false));
  EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, L"Software\\Classes\\irc"));
}

TEST_F(ShellUtilTest, AProcessWithoutRightsRelaunchesSetupElevated) {
  SetLevel(true);
  shell_.is_admin = false;
  const ProtocolAssociations associations = {{L"tel", L"T"}, {L"mailto", L"M"}};
  // Without rights and without permission to relaunch, the call fails; with permission but no
  // setup.exe beside the executable, nothing is launched.
  EXPECT_FALSE(ShellUtil::RegisterBreltoBrowserElevated(exe_, L"", associations, false));
  // No setup executable anywhere: nothing is started.
  EXPECT_FALSE(ShellUtil::RegisterBreltoBrowserElevated(exe_, L"", associations, true));
  EXPECT_TRUE(shell_.launched.empty());

  const base::FilePath setup = temp_.path().Append(L"setup.exe");
  ASSERT_TRUE(base::WriteFileFromView(setup, "MZ"));
  // setup.exe beside the executable is relaunched elevated with the system-level switch, the
  // executable path, and the protocols as sorted text; the empty suffix adds no suffix switch.
  EXPECT_TRUE(ShellUtil::RegisterBreltoBrowserElevated(exe_, L"", associations, true));
  ASSERT_EQ(1u, shell_.launched.size());
  const base::CommandLine& child = shell_.launched[0];
  EXPECT_EQ(setup.value(), child.GetProgram().value());
  EXPECT_TRUE(child.HasSwitch(switches::kSystemLevel));
  EXPECT_EQ(exe_.value(), child.GetSwitchValueNative(switches::kRegisterBreltoBrowser));
  EXPECT_FALSE(child.HasSwitch(switches::kRegisterBreltoBrowserSuffix));
  EXPECT_EQ(L"mailto:M,tel:T", child.GetSwitchValueNative(switches::kRegisterUrlProtocol));
  // The command survives a round trip through its text.
  EXPECT_EQ(exe_.value(), base::CommandLine::FromString(child.GetCommandLineString())
                              .GetSwitchValueNative(switches::kRegisterBreltoBrowser));

  // An executable path that would end the quoted switch value early never reaches the child.
  EXPECT_FALSE(ShellUtil::RegisterBreltoBrowserElevated(
      base::FilePath(temp_.path().value() + L"\\a\" --x.exe"), L"", associations, true));
  // The quote in the path makes the call fail before any launch, so the count stays at one.
  EXPECT_EQ(1u, shell_.launched.size());

  // A started child exiting with a nonzero code, or a launch that never starts, makes the call
  // fail, and nothing is written to the machine hive by this process.
  shell_.launch_exit_code = 4;
  EXPECT_FALSE(ShellUtil::RegisterBreltoBrowserElevated(exe_, L"", associations, true));
  shell_.launch_exit_code = 0;
  shell_.launch_starts = false;
  EXPECT_FALSE(ShellUtil::RegisterBreltoBrowserElevated(exe_, L"", associations, true));
  EXPECT_FALSE(HasKey(HKEY_LOCAL_MACHINE, L"Software\\Clients"));
}

TEST_F(ShellUtilTest, TheElevatedRelaunchFallsBackToTheRecordedSetup) {
  SetLevel(true);
  shell_.is_admin = false;
  testing_support::ScopedTempDir installer_dir;
  const base::FilePath setup = installer_dir.path().Append(L"setup.exe");
  ASSERT_TRUE(base::WriteFileFromView(setup, "MZ"));
  // With no setup.exe beside the executable, the UninstallString under the machine hive's
  // Software\Vorelund, 32-bit view, supplies the setup path.
  base::RegistryKey client_state(HKEY_LOCAL_MACHINE, L"Software\\Vorelund",
                                 KEY_SET_VALUE | KEY_WOW64_32KEY);
  ASSERT_TRUE(client_state.Valid());
  ASSERT_EQ(ERROR_SUCCESS, client_state.WriteValue(L"UninstallString", setup.value().c_str()));

  EXPECT_TRUE(ShellUtil::RegisterBreltoBrowserElevated(exe_, L".s", {{L"tel", L"T"}}, true));
  ASSERT_EQ(1u, shell_.launched.size());
  EXPECT_EQ(setup.value(), shell_.launched[0].GetProgram().value());
  // A nonempty suffix is passed to the child through the suffix switch.
  EXPECT_EQ(L".s", shell_.launched[0].GetSwitchValueNative(switches::kRegisterBreltoBrowserSuffix));
}

}  // namespace
}  // namespace installer
