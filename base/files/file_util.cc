// Whole-file reading over C runtime streams.

#include "base/files/file_util.h"

#include <windows.h>
#include <io.h>

#include <limits>

#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {

namespace {

// Used when the file size is unknown or zero. After the +1 below, it makes a first read of 65536
// bytes, the same as later reads.
constexpr size_t kDefaultChunkSize = 65535;
constexpr size_t kLaterChunkSize = 65536;

}  // namespace

bool ReadStreamToSpanWithMaxSize(FILE* stream, size_t max_size,
                                 std::function<std::span<uint8_t>(size_t)> resize_buffer) {
  if (!stream)
    return false;
  // The blocking scope is taken only after the null check, so a null stream returns without one.
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  ::fseek(stream, 0, SEEK_SET);

  size_t chunk = kDefaultChunkSize;
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  if (handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &info)) {
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // A reported size of 0 could still be a stream that yields data, so only a positive size
    // replaces the default.
    if (size > 0)
      chunk = size > std::numeric_limits<size_t>::max() - 1 ? max_size : static_cast<size_t>(size);
  }
  // One byte more than expected, so that end of file is met in the same pass.
  chunk = std::min(chunk, max_size);
  // For a 20-byte file with max_size 10, chunk becomes min(20, 10) + 1 = 11. Reading 11 bytes
  // shows the file is over the limit in one pass.
  chunk = chunk == std::numeric_limits<size_t>::max() ? chunk : chunk + 1;

  size_t read_so_far = 0;
  std::span<uint8_t> buffer = resize_buffer(chunk);
  while (true) {
    const size_t read = ::fread(buffer.data() + read_so_far, 1, chunk, stream);
    if (read == 0)
      break;
    // In the example above, read is 11 and max_size - read_so_far is 10. The buffer is cut to the
    // first 10 bytes and false is returned.
    if (read > max_size - read_so_far) {
      resize_buffer(max_size);
      return false;
    }
    read_so_far += read;
    // A short read that hit end of file ends the loop without another fread returning 0.
    if (::feof(stream))
      break;
    chunk = kLaterChunkSize;
    buffer = resize_buffer(read_so_far + chunk);
  }
  // Shrinks the buffer from its last grown size to the bytes actually read. An empty file
  // therefore ends with size 0.
  resize_buffer(read_so_far);
  return !::ferror(stream);
}

bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents, size_t max_size) {
  // Cleared first, so each failure path below leaves `contents` empty rather than stale.
  if (contents)
    contents->clear();
  if (path.ReferencesParent())
    return false;
  FILE* file = OpenFile(path, "rb");
  if (!file)
    return false;
  std::string local;
  // Reads into a local string, which is moved out whether or not the read succeeded. On overflow
  // the caller gets the first max_size bytes.
  const bool read_ok = ReadStreamToSpanWithMaxSize(file, max_size, [&local](size_t size) {
    local.resize(size);
    return std::span<uint8_t>(reinterpret_cast<uint8_t*>(local.data()), local.size());
  });
  if (contents)
    *contents = std::move(local);
  // Closed after the move. The result of CloseFile does not affect the return value.
  CloseFile(file);
  return read_ok;
}

bool ReadFileToString(const FilePath& path, std::string* contents) {
  return ReadFileToStringWithMaxSize(path, contents, std::numeric_limits<size_t>::max());
}

}  // namespace base
