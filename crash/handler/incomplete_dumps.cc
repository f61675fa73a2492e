#include "crash/handler/incomplete_dumps.h"

#include <windows.h>
#include <string.h>

#include <string>

#include "base/logging.h"
#include "crash/client/crash_report_database.h"
#include "crash/util/file/directory_reader.h"
#include "crash/util/misc/uuid.h"
#include "crash/util/win/scoped_handle.h"

namespace snagwell {

namespace {

constexpr wchar_t kReportsDirectory[] = L"reports";
constexpr wchar_t kDumpExtension[] = L".dmp";
constexpr char kMinidumpSignature[] = "MDMP";

// The report ID a dump's file name carries, or false for a name of another form.
bool ReportIdFromName(const std::wstring& name, UUID* uuid) {
  const size_t extension = wcslen(kDumpExtension);
  if (name.size() <= extension ||
      name.compare(name.size() - extension, extension, kDumpExtension) != 0) {
    return false;
  }
  return uuid->InitializeFromString(std::wstring_view(name).substr(0, name.size() - extension));
}

// True when `file` begins with the minidump signature.
bool HasSignature(HANDLE file) {
  char signature[4] = {};
  DWORD read = 0;
  return ::ReadFile(file, signature, sizeof(signature), &read, nullptr) &&
         read == sizeof(signature) && memcmp(signature, kMinidumpSignature, 4) == 0;
}

}  // namespace

int RemoveIncompleteDumps(CrashReportDatabase* database, const base::FilePath& database_path) {
  const base::FilePath reports = database_path.Append(kReportsDirectory);
  DirectoryReader reader;
  if (!reader.Open(reports))
    return 0;
  int removed = 0;
  base::FilePath name;
  while (reader.NextFile(&name) == DirectoryReader::Result::kSuccess) {
    UUID uuid;
    if (!ReportIdFromName(name.value(), &uuid))
      continue;
    const base::FilePath path = reports.Append(name.value());
    // No sharing: a writer still at work (it holds the file open) makes this fail, and while
    // this handle is open no writer can start on the file.
    ScopedFileHANDLE file(::CreateFileW(path.value().c_str(), GENERIC_READ | DELETE, 0, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_valid() || HasSignature(file.get()))
      continue;
    CrashReport listed;
    if (database->FindReport(uuid, &listed) != DatabaseStatus::kReportNotFound)
      continue;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                      sizeof(disposition))) {
      PLOG(ERROR) << "SetFileInformationByHandle " << path.AsUTF8Unsafe();
      continue;
    }
    LOG(WARNING) << "removed the incomplete dump " << path.AsUTF8Unsafe() << " of an ended capture";
    ++removed;
  }
  return removed;
}

}  // namespace snagwell
