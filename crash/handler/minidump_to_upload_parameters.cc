/*
 * Merges a process snapshot's annotations into one map of upload parameters. Process simple
 * annotations come first, then each module's simple annotations and string-typed annotation
 * objects; emplace keeps the first value of a key and logs the later one. List annotations from
 * every module are joined into one value, and the client id goes last under "guid"; both of these
 * replace an existing key instead.
 */
#include "crash/handler/minidump_to_upload_parameters.h"

#include <utility>
#include <vector>

#include "base/logging.h"
#include "crash/client/annotation.h"

namespace snagwell {

namespace {

void InsertOrReplaceUploadParameter(std::map<std::string, std::string>* parameters,
                                    const std::string& key, const std::string& value) {
  // Unlike the emplace calls below, a later value here wins, so "list_annotations" and "guid"
  // override any annotation of that name.
  const auto it = parameters->find(key);
  if (it != parameters->end()) {
    LOG(WARNING) << "duplicate key " << key << ", discarding value " << it->second;
    it->second = value;
  } else {
    parameters->emplace(key, value);
  }
}

}  // namespace

std::map<std::string, std::string> BuildUploadParameters(const ProcessSnapshot* process_snapshot) {
  std::map<std::string, std::string> parameters = process_snapshot->AnnotationsSimpleMap();
  std::string list_annotations;
  for (const ModuleSnapshot* module : process_snapshot->Modules()) {
    for (const auto& [key, value] : module->AnnotationsSimpleMap()) {
      if (!parameters.emplace(key, value).second)
        LOG(WARNING) << "duplicate key " << key << ", discarding value " << value;
    }
    for (const std::string& annotation : module->AnnotationsVector()) {
      list_annotations += annotation;
      list_annotations += "\n";
    }
    for (const AnnotationSnapshot& annotation : module->AnnotationObjects()) {
      if (annotation.type != static_cast<uint16_t>(Annotation::Type::kString))
        continue;
      const std::string value(annotation.value.begin(), annotation.value.end());
      if (!parameters.emplace(annotation.name, value).second) {
        LOG(WARNING) << "duplicate annotation name " << annotation.name << ", discarding value "
                     << value;
      }
    }
  }
  if (!list_annotations.empty()) {
    // Drops the final "\n": annotations "a" and "b" give "a\nb".
    list_annotations.pop_back();
    InsertOrReplaceUploadParameter(&parameters, "list_annotations", list_annotations);
  }
  UUID client_id;
  process_snapshot->ClientID(&client_id);
  InsertOrReplaceUploadParameter(&parameters, "guid", client_id.ToString());
  return parameters;
}

}  // namespace snagwell
