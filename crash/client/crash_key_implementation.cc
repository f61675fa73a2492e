/*
 * Implements the crash-key store on top of annotations. Allocate puts a key's record and its value
 * buffer in one zeroed block, SetCrashKeyString copies into that buffer and links the record's
 * annotation, and ClearCrashKey only zeroes the size. Switch keys are string annotations kept in
 * grow-only deques: they are reused by position on each call, and any that are left over are
 * cleared. GetCrashKeyValue walks the process's list from its newest entry, with a cap on the
 * number of steps.
 */
#include "crash/client/crash_key_implementation.h"

#include <stdio.h>
#include <string.h>

#include <deque>
#include <new>

#include "base/command_line.h"
#include "base/crash_key.h"
#include "base/strings/utf_string_conversions.h"

namespace snagwell {
namespace {

// Capacity of one switch key.
constexpr size_t kSwitchValueSize = 64;
// A list walk in this process stops here even if the list were damaged into a loop.
constexpr size_t kMaxListWalk = 1 << 20;

// Set and Clear check this again, so a key that reports any other size class is left untouched.
bool IsValidSizeClass(uint32_t size_class) {
  return size_class == 32 || size_class == 64 || size_class == 256 || size_class == 1024;
}

// key + 1 points one whole CrashKeyString past the record, which is where Allocate sized the block
// to hold the buffer.
char* BufferOf(CrashKeyString* key) {
  return reinterpret_cast<char*>(key + 1);
}

// Four bytes hold counts up to 9999; a larger count is cut, so 12345 arguments read "1234".
StringAnnotation<4>& NumSwitchesAnnotation() {
  static StringAnnotation<4> num_switches("num-switches");
  return num_switches;
}

// Both stores only grow and their elements never move: the list holds the annotations'
// addresses and each annotation its name's.
std::deque<std::string>& SwitchKeyNames() {
  // Allocated and never deleted, so no destructor runs at exit while the list still points into
  // them.
  static auto* names = new std::deque<std::string>();
  return *names;
}

std::deque<StringAnnotation<kSwitchValueSize>>& SwitchKeys() {
  static auto* keys = new std::deque<StringAnnotation<kSwitchValueSize>>();
  return *keys;
}

}  // namespace

CrashKeyString* CrashKeyImplementation::Allocate(const char* name, uint32_t size_class) {
  if (!name || !IsValidSizeClass(size_class))
    return nullptr;
  // The record and its value buffer in one block, buffer right behind.
  void* block = ::operator new(sizeof(CrashKeyString) + size_class);
  // Zeroing the whole block leaves no stale bytes in the buffer before the record is built over
  // it.
  memset(block, 0, sizeof(CrashKeyString) + size_class);
  auto* key = static_cast<CrashKeyString*>(block);
  return new (key) CrashKeyString(name, size_class, BufferOf(key));
}

void CrashKeyImplementation::SetCrashKeyString(base::CrashKeyString* base_key,
                                               std::string_view value) {
  // Every key this store hands out is its own CrashKeyString.
  auto* key = static_cast<CrashKeyString*>(base_key);
  if (!key || !IsValidSizeClass(key->size_class))
    return;
  // For example, a 40-byte value in a 32-byte class copies 32 bytes.
  const size_t size = value.size() < key->size_class ? value.size() : key->size_class;
  memcpy(BufferOf(key), value.data(), size);
  // Links the key on its first set only, even when the size is 0.
  key->annotation.SetSize(static_cast<uint32_t>(size));
}

void CrashKeyImplementation::ClearCrashKey(base::CrashKeyString* base_key) {
  auto* key = static_cast<CrashKeyString*>(base_key);
  if (key && IsValidSizeClass(key->size_class))
    key->annotation.Clear();
}

void CrashKeyImplementation::OutputCrashKeysToStream(std::ostream& out) {
  out << "Crash key dumping is inherently thread-unsafe so it's disabled in official builds.";
}

void InitializeCrashKeys() {
  // After this, GetIfCreated no longer returns null, even before any key is set.
  AnnotationList::Get();
  base::SetCrashKeyImplementation(std::make_unique<CrashKeyImplementation>());
}

void SetSwitchesFromCommandLine(const base::CommandLine& command_line, SwitchFilter skip) {
  const auto& argv = command_line.argv();
  // argv[0] is the program name and is not counted; an empty argv gives 0 instead of wrapping.
  const size_t arguments = argv.empty() ? 0 : argv.size() - 1;
  const std::string count = std::to_string(arguments);
  NumSwitchesAnnotation().Set(count);

  auto& names = SwitchKeyNames();
  auto& keys = SwitchKeys();
  // Counts only the kept arguments, so skipped ones use up no key number.
  size_t next = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string argument = base::WideToUTF8(argv[i]);
    if (skip && skip(argument))
      continue;
    // A key is made only when every earlier one is in use. Its name is stored first because the
    // annotation keeps a pointer to that string.
    if (next == keys.size()) {
      char name[32];
      snprintf(name, sizeof(name), "switch-%zu", next + 1);
      names.emplace_back(name);
      keys.emplace_back(names.back().c_str());
    }
    keys[next].Set(std::string_view(argument).substr(0, kSwitchValueSize));
    ++next;
  }
  // Keys beyond the last kept argument stay linked but read as absent.
  for (size_t i = next; i < keys.size(); ++i)
    keys[i].Clear();
}

bool GetCrashKeyValue(std::string_view name, std::string* value) {
  const AnnotationList* list = AnnotationList::GetIfCreated();
  if (!list)
    return false;
  const Annotation* node = list->first();
  for (size_t walked = 0; node && !list->is_end(node) && walked < kMaxListWalk; ++walked) {
    // A size of 0 marks a cleared key, which is skipped. The first match in list order is the
    // newest.
    if (node->type() == Annotation::Type::kString && node->size() != 0 && node->name() &&
        name == node->name()) {
      // The buffer holds no NUL, so the copy goes by size.
      value->assign(static_cast<const char*>(node->value()), node->size());
      return true;
    }
    node = node->link_node();
  }
  return false;
}

}  // namespace snagwell
