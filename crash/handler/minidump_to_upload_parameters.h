// File: crash/handler/minidump_to_upload_parameters.h
//
// The form parameters of a crash upload, taken from a minidump read back: the process's
// simple annotations, then each module's simple annotations and string annotation objects
// (an earlier value of a key wins; a discarded value is logged), the modules' list
// annotations joined by "\n" under "list_annotations", and the client id under "guid".

#ifndef CRASH_HANDLER_MINIDUMP_TO_UPLOAD_PARAMETERS_H_
#define CRASH_HANDLER_MINIDUMP_TO_UPLOAD_PARAMETERS_H_

#include <map>
#include <string>

#include "crash/snapshot/process_snapshot.h"

namespace snagwell {

std::map<std::string, std::string> BuildUploadParameters(const ProcessSnapshot* process_snapshot);

}  // namespace snagwell

#endif  // CRASH_HANDLER_MINIDUMP_TO_UPLOAD_PARAMETERS_H_
