// PEImageAnnotationsReader: reads the simple string dictionary and the typed annotation
// list that a module of another process publishes through its library-info record, and
// returns them as plain values. Every read has a fixed size and the annotation chain walk
// ends after kMaxAnnotationNodes nodes, so a corrupt or hostile client cannot steer or hold
// the reader.
//
//   snagwell::PEImageAnnotationsReader reader(&process_reader, &image, module_name);
//   std::map<std::string, std::string> simple = reader.SimpleMap();
//
// One thread at a time, for the duration of one call.

#ifndef CRASH_SNAPSHOT_WIN_PE_IMAGE_ANNOTATIONS_READER_H_
#define CRASH_SNAPSHOT_WIN_PE_IMAGE_ANNOTATIONS_READER_H_

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

#include "crash/snapshot/module_snapshot.h"
#include "crash/snapshot/win/pe_image_reader.h"
#include "crash/snapshot/win/process_reader_win.h"

namespace snagwell {

class PEImageAnnotationsReader {
 public:
  // The most chain nodes visited, empty ones included.
  static constexpr size_t kMaxAnnotationNodes = 400;
  // The most value bytes read for one annotation.
  static constexpr size_t kMaxValueSize = 20480;
  // Bytes read at an annotation's name.
  static constexpr size_t kNameReadSize = 256;

  // All three are borrowed; `name` is used in messages only.
  PEImageAnnotationsReader(ProcessReaderWin* process_reader, const PEImageReader* image_reader,
                           const std::wstring& name);
  PEImageAnnotationsReader(const PEImageAnnotationsReader&) = delete;
  PEImageAnnotationsReader& operator=(const PEImageAnnotationsReader&) = delete;

  // Key to value, ordered by key; empty when the module has none. A repeated key keeps its
  // first value.
  std::map<std::string, std::string> SimpleMap() const;
  // The annotations in list order; empty when the module has none, partial when the chain
  // breaks.
  std::vector<AnnotationSnapshot> AnnotationsList() const;

 private:
  template <class Pointer>
  void ReadSimpleMap(uint64_t address, std::map<std::string, std::string>* map) const;
  template <class Pointer>
  void ReadAnnotationList(uint64_t address, std::vector<AnnotationSnapshot>* list) const;
  bool SimpleAnnotationsAddress(uint64_t* address) const;
  bool AnnotationsListAddress(uint64_t* address) const;

  std::string name_;
  ProcessReaderWin* process_reader_;
  const PEImageReader* image_reader_;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_WIN_PE_IMAGE_ANNOTATIONS_READER_H_
