// File: crash/util/net/http_multipart_builder.h
//
// MultipartFormBuilder: the multipart/form-data body of a crash upload: form fields, then
// file parts (each from a borrowed file reader), each group in name order, optionally
// gzip-compressed. The body is produced as a chain of streams, never in memory as a whole.
//
//   MultipartFormBuilder builder;
//   builder.SetGzipEnabled(true);
//   builder.SetFormData("prod", "Brelto");
//   builder.SetFileAttachment("upload_file_minidump", "<uuid>.dmp", dump_reader, "");
//   HTTPHeaders headers;
//   builder.ContentHeaders(&headers);
//   std::unique_ptr<HttpBodyStream> body = builder.BodyStream();
//
// Form fields and file parts share one name space: naming a part removes any earlier part
// of that name. Names and file names are written with '\n', '\r', '"' and '%' as %xx. The
// file readers must outlive the body stream. One thread.

#ifndef CRASH_UTIL_NET_HTTP_MULTIPART_BUILDER_H_
#define CRASH_UTIL_NET_HTTP_MULTIPART_BUILDER_H_

#include <map>
#include <memory>
#include <string>

#include "crash/util/file/file_reader.h"
#include "crash/util/net/http_body.h"
#include "crash/util/net/http_headers.h"

namespace snagwell {

class MultipartFormBuilder {
 public:
  MultipartFormBuilder();
  MultipartFormBuilder(const MultipartFormBuilder&) = delete;
  MultipartFormBuilder& operator=(const MultipartFormBuilder&) = delete;
  ~MultipartFormBuilder();

  void SetGzipEnabled(bool gzip_enabled) { gzip_enabled_ = gzip_enabled; }
  void SetFormData(const std::string& key, const std::string& value);
  // An empty content type means "application/octet-stream"; a content type must consist of
  // ASCII letters, digits and "/._+-" (a fatal check otherwise).
  void SetFileAttachment(const std::string& key, const std::string& upload_file_name,
                         FileReaderBase* reader, const std::string& content_type);

  // A new stream over the whole body.
  std::unique_ptr<HttpBodyStream> BodyStream();
  // Sets "Content-Type" (with the boundary) and, with gzip, "Content-Encoding".
  void ContentHeaders(HTTPHeaders* http_headers) const;

  const std::string& boundary() const { return boundary_; }

 private:
  struct FileAttachment {
    std::string filename;
    std::string content_type;
    FileReaderBase* reader;
  };

  void EraseKey(const std::string& key);

  std::string boundary_;
  std::map<std::string, std::string> form_data_;
  std::map<std::string, FileAttachment> file_attachments_;
  bool gzip_enabled_ = false;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_NET_HTTP_MULTIPART_BUILDER_H_
