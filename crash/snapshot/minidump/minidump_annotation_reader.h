// File: crash/snapshot/minidump/minidump_annotation_reader.h
//
// Readers of the library's variable-length minidump structures at a location (data size and
// RVA): string lists, simple string dictionaries and annotation lists, as the minidump string
// writers lay them out.
//
//   std::map<std::string, std::string> annotations;
//   if (!ReadMinidumpSimpleStringDictionary(file_reader, info.simple_annotations,
//                                           &annotations)) ...;
//
// A location with RVA 0 clears the output and succeeds. Otherwise the location's data size
// must be exactly 4 + count × entry size; every entry is resolved before the output is
// replaced, so a failed read leaves the output as it was. Stateless.

#ifndef CRASH_SNAPSHOT_MINIDUMP_MINIDUMP_ANNOTATION_READER_H_
#define CRASH_SNAPSHOT_MINIDUMP_MINIDUMP_ANNOTATION_READER_H_

#include <map>
#include <string>
#include <vector>

#include "crash/minidump/minidump_format.h"
#include "crash/snapshot/module_snapshot.h"
#include "crash/util/file/file_reader.h"

namespace snagwell {

// Count u32, then count RVAs of UTF-8 strings ("string_list size mismatch").
bool ReadMinidumpStringList(FileReaderBase* file_reader, const MinidumpLocationDescriptor& location,
                            std::vector<std::string>* list);

// Count u32, then count (key RVA, value RVA) pairs ("simple_string_dictionary size mismatch";
// a repeated key fails with "duplicate key <key>").
bool ReadMinidumpSimpleStringDictionary(FileReaderBase* file_reader,
                                        const MinidumpLocationDescriptor& location,
                                        std::map<std::string, std::string>* dictionary);

// Count u32, then count 12-byte annotation records ("annotation list size mismatch" for a
// data size below 4, "annotation object size mismatch" for a count that does not fit).
bool ReadMinidumpAnnotationList(FileReaderBase* file_reader,
                                const MinidumpLocationDescriptor& location,
                                std::vector<AnnotationSnapshot>* list);

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MINIDUMP_MINIDUMP_ANNOTATION_READER_H_
