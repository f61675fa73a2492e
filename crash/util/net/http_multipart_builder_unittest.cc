// The multipart form body and the body streams: layout, field encoding, the shared name
// space of fields and files, gzip framing, and errors travelling up the chain.

#include "crash/util/net/http_multipart_builder.h"

#include <string>

#include "gtest/gtest.h"

#include "crash/test/loopback_http_server.h"
#include "crash/test/string_file_reader.h"
#include "crash/util/net/http_body_gzip.h"

namespace snagwell {
namespace {

using test::StringFileReader;

// Drains a stream through a buffer of `block` bytes, appending what each GetBytes call returns;
// the loop stops on 0 or a negative result, and the EXPECT turns any error into a test failure.
// Small blocks make reads straddle the seams between parts.
std::string ReadAll(HttpBodyStream* stream, size_t block = 4096) {
  std::string body;
  std::string buffer(block, '\0');
  FileOperationResult got;
  while ((got = stream->GetBytes(reinterpret_cast<uint8_t*>(&buffer[0]), block)) > 0)
    body.append(buffer, 0, static_cast<size_t>(got));
  EXPECT_EQ(got, 0);
  return body;
}

// A reader whose reads fail.
class FailingReader final : public FileReaderBase {
 public:
  // Both calls report failure, so a FileReaderBodyStream over this reader meets an error on its
  // first read.
  FileOperationResult Read(void*, size_t) override { return -1; }
  FileOffset Seek(FileOffset, int32_t) override { return -1; }
};

TEST(MultipartFormBuilderTest, OneFilePartHasItsExactLayout) {
  MultipartFormBuilder builder;
  StringFileReader dump("MDMP bytes");
  builder.SetFileAttachment("upload_file_minidump", "a.dmp", &dump, "");
  const std::string& b = builder.boundary();
  // Only the 21-character prefix and the 3-character suffix are checked; the 32 characters between
  // them are not.
  ASSERT_EQ(b.size(), 56u);
  EXPECT_EQ(b.substr(0, 21), "---MultipartBoundary-");
  EXPECT_EQ(b.substr(53), "---");
  // Each part opens with "--", the boundary and CRLF, then its headers, a blank line, the content
  // and CRLF; the body closes with "--", the boundary, "--" and CRLF. The empty content type comes
  // out as application/octet-stream.
  EXPECT_EQ(ReadAll(builder.BodyStream().get()),
            "--" + b +
                "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; "
                "filename=\"a.dmp\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                "MDMP bytes\r\n--" +
                b + "--\r\n");
  HTTPHeaders headers;
  builder.ContentHeaders(&headers);
  // With gzip off the only header set is Content-Type.
  EXPECT_EQ(headers, (HTTPHeaders{{"Content-Type", "multipart/form-data; boundary=" + b}}));
}

TEST(MultipartFormBuilderTest, FieldsComeFirstInNameOrderWithEncodedNames) {
  MultipartFormBuilder builder;
  StringFileReader empty("");
  builder.SetFileAttachment("a-file", "x\"%\r\n.txt", &empty, "text/plain");
  builder.SetFormData("zeta", "last");
  builder.SetFormData("quo\"te", "value \" kept");
  const std::string b = builder.boundary();
  // The quote in the field name becomes %22 while the quote in its value is kept; the file name's
  // quote, percent, CR and LF become %22, %25, %0d and %0a. Reading 7 bytes at a time splits
  // headers across calls, and the empty file leaves nothing between the blank line and its closing
  // CRLF.
  EXPECT_EQ(ReadAll(builder.BodyStream().get(), 7),
            "--" + b +
                "\r\nContent-Disposition: form-data; name=\"quo%22te\"\r\n\r\nvalue \" kept\r\n" +
                "--" + b + "\r\nContent-Disposition: form-data; name=\"zeta\"\r\n\r\nlast\r\n" +
                "--" + b + "\r\nContent-Disposition: form-data; name=\"a-file\"; " +
                "filename=\"x%22%25%0d%0a.txt\"\r\nContent-Type: text/plain\r\n\r\n\r\n" + "--" +
                b + "--\r\n");
}

TEST(MultipartFormBuilderTest, FieldsAndFilesShareOneNameSpace) {
  MultipartFormBuilder builder;
  StringFileReader file("file");
  builder.SetFileAttachment("name", "f", &file, "");
  // A field set after a file of the same name drops the file part, and the file set again below
  // drops the field. Each BodyStream call gives a new stream over the current parts.
  builder.SetFormData("name", "field");
  std::string body = ReadAll(builder.BodyStream().get());
  EXPECT_NE(body.find("field"), std::string::npos);
  EXPECT_EQ(body.find("filename"), std::string::npos);
  builder.SetFileAttachment("name", "f", &file, "");
  body = ReadAll(builder.BodyStream().get());
  EXPECT_EQ(body.find("field"), std::string::npos);
  EXPECT_NE(body.find("filename=\"f\""), std::string::npos);
}

TEST(MultipartFormBuilderTest, GzipBodyInflatesToThePlainBody) {
  // A fixed byte pattern, the same in both runs, large enough to pass through the gzip stream over
  // many reads.
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>((i * 7919) >> 5);
  MultipartFormBuilder builder;
  builder.SetFormData("prod", "Brelto");
  StringFileReader plain_reader(big);
  builder.SetFileAttachment("upload_file_minidump", "d.dmp", &plain_reader, "");
  const std::string plain = ReadAll(builder.BodyStream().get());

  // A second reader over the same bytes, so the gzip stream does not start from wherever the plain
  // stream left the first reader.
  StringFileReader gzip_reader(big);
  builder.SetFileAttachment("upload_file_minidump", "d.dmp", &gzip_reader, "");
  builder.SetGzipEnabled(true);
  std::unique_ptr<HttpBodyStream> stream = builder.BodyStream();
  // One-byte output buffers make the gzip stream hand out its data across many calls.
  const std::string compressed = ReadAll(stream.get(), 1);  // One byte at a time.
  uint8_t byte;
  EXPECT_EQ(stream->GetBytes(&byte, 1), 0);  // Finished stays finished.
  ASSERT_GE(compressed.size(), 2u);
  // The stream opens with the two gzip magic bytes.
  EXPECT_EQ(static_cast<uint8_t>(compressed[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(compressed[1]), 0x8b);
  std::string inflated;
  ASSERT_TRUE(testing_support::Gunzip(compressed, &inflated));
  EXPECT_EQ(inflated, plain);
  HTTPHeaders headers;
  builder.ContentHeaders(&headers);
  EXPECT_EQ(headers["Content-Encoding"], "gzip");
}

TEST(HttpBodyStreamTest, AReaderErrorEndsTheCompositeAndTheGzipStream) {
  std::vector<std::unique_ptr<HttpBodyStream>> parts;
  parts.push_back(std::make_unique<StringBodyStream>("head"));
  FailingReader failing;
  parts.push_back(std::make_unique<FileReaderBodyStream>(&failing));
  CompositeBodyStream composite(std::move(parts));
  uint8_t buffer[64];
  // The first call already returns -1: the four bytes of "head" are not handed out ahead of the
  // error.
  EXPECT_EQ(composite.GetBytes(buffer, sizeof(buffer)), -1);

  std::vector<std::unique_ptr<HttpBodyStream>> gzip_parts;
  gzip_parts.push_back(std::make_unique<FileReaderBodyStream>(&failing));
  GzipBodyStream gzip(std::make_unique<CompositeBodyStream>(std::move(gzip_parts)));
  EXPECT_EQ(gzip.GetBytes(buffer, sizeof(buffer)), -1);
  // A later call still returns -1 rather than 0, so the failure is never taken for a finished
  // body.
  EXPECT_EQ(gzip.GetBytes(buffer, sizeof(buffer)), -1);
}

}  // namespace
}  // namespace snagwell
