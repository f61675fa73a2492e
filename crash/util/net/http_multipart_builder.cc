/*
 * Builds a multipart/form-data request body from form fields and file attachments, held in two
 * maps keyed by name. BodyStream turns them into a CompositeBodyStream of header strings and file
 * readers, wrapped in GzipBodyStream when gzip is on. ContentHeaders gives the matching
 * Content-Type with the same random boundary, plus Content-Encoding when gzip is on. The body and
 * the headers must therefore come from the same builder.
 */
#include "crash/util/net/http_multipart_builder.h"

#include <utility>
#include <vector>

#include "absl/strings/str_format.h"

#include "base/check.h"
#include "base/rand_util.h"
#include "crash/util/net/http_body_gzip.h"

namespace snagwell {

namespace {

constexpr char kCRLF[] = "\r\n";
constexpr char kBoundaryCharacters[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string GenerateBoundary() {
  std::string boundary = "---MultipartBoundary-";
  for (int i = 0; i < 32; ++i)
    boundary.push_back(kBoundaryCharacters[base::RandInt(0, 61)]);
  boundary += "---";
  return boundary;
}

// '\n', '\r', '"' and '%' as "%xx"; every other byte unchanged.
std::string EncodeMIMEField(const std::string& field) {
  std::string encoded;
  for (char c : field) {
    // '%' is encoded too so that decoding is unambiguous, and a '"' would otherwise close the
    // quoted attribute; for example, a"b becomes a%22b.
    if (c == '\n' || c == '\r' || c == '"' || c == '%')
      encoded += absl::StrFormat("%%%02x", static_cast<unsigned char>(c));
    else
      encoded.push_back(c);
  }
  return encoded;
}

std::string DispositionLine(const std::string& boundary, const std::string& name) {
  return absl::StrFormat("--%s%sContent-Disposition: form-data; name=\"%s\"", boundary, kCRLF,
                         EncodeMIMEField(name));
}

bool IsContentTypeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '+' || c == '-';
}

}  // namespace

MultipartFormBuilder::MultipartFormBuilder() : boundary_(GenerateBoundary()) {}
MultipartFormBuilder::~MultipartFormBuilder() = default;

void MultipartFormBuilder::EraseKey(const std::string& key) {
  form_data_.erase(key);
  file_attachments_.erase(key);
}

void MultipartFormBuilder::SetFormData(const std::string& key, const std::string& value) {
  // A key lives in at most one of the two maps, so setting it replaces whichever form of it was
  // there before.
  EraseKey(key);
  form_data_[key] = value;
}

void MultipartFormBuilder::SetFileAttachment(const std::string& key,
                                             const std::string& upload_file_name,
                                             FileReaderBase* reader,
                                             const std::string& content_type) {
  EraseKey(key);
  FileAttachment attachment;
  attachment.filename = EncodeMIMEField(upload_file_name);
  // The reader is borrowed, so it must outlive any body stream built from this attachment.
  attachment.reader = reader;
  if (content_type.empty()) {
    attachment.content_type = "application/octet-stream";
  } else {
    // Any other character, such as a space or ';', fails the CHECK, so a content type carries no
    // parameters.
    for (char c : content_type)
      CHECK(IsContentTypeCharacter(c));
    attachment.content_type = content_type;
  }
  file_attachments_[key] = std::move(attachment);
}

std::unique_ptr<HttpBodyStream> MultipartFormBuilder::BodyStream() {
  std::vector<std::unique_ptr<HttpBodyStream>> parts;
  // Form fields come first and attachments after them, each in key order because both containers
  // are maps.
  for (const auto& [name, value] : form_data_) {
    parts.push_back(std::make_unique<StringBodyStream>(DispositionLine(boundary_, name) + kCRLF +
                                                       kCRLF + value + kCRLF));
  }
  for (const auto& [name, attachment] : file_attachments_) {
    std::string header = DispositionLine(boundary_, name);
    header += absl::StrFormat("; filename=\"%s\"%s", attachment.filename, kCRLF);
    header += absl::StrFormat("Content-Type: %s%s", attachment.content_type, "\r\n\r\n");
    parts.push_back(std::make_unique<StringBodyStream>(std::move(header)));
    // The reader is read from its current position, so a second body built from the same builder
    // continues where the first one left off.
    parts.push_back(std::make_unique<FileReaderBodyStream>(attachment.reader));
    parts.push_back(std::make_unique<StringBodyStream>(kCRLF));
  }
  // The closing delimiter adds "--" after the boundary to end the form.
  parts.push_back(std::make_unique<StringBodyStream>("--" + boundary_ + "--" + kCRLF));
  auto composite = std::make_unique<CompositeBodyStream>(std::move(parts));
  if (gzip_enabled_)
    return std::make_unique<GzipBodyStream>(std::move(composite));
  return composite;
}

void MultipartFormBuilder::ContentHeaders(HTTPHeaders* http_headers) const {
  (*http_headers)[kContentType] = absl::StrFormat("multipart/form-data; boundary=%s", boundary_);
  if (gzip_enabled_)
    (*http_headers)[kContentEncoding] = "gzip";
}

}  // namespace snagwell
