#pragma once
// multipart/form-data request bodies, read as they stream in: value parts and small file
// parts are kept in memory within one budget, a file part that would pass it moves to an
// unnamed temporary file (unlinked at once, gone when the form is), so a large upload never
// sits in memory whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "files/unique_fd.hpp"
#include "http/client.hpp"

namespace vorn::http {

class Request;

// The body is not a well-formed form (or not one at all), or it passes a limit.
extern const ErrorKind MultipartInvalid;

struct MultipartLimits {
  // Value parts and the file parts kept in memory, together.
  std::size_t memory = 2 << 20;
  // Where file parts beyond the budget are spooled; must exist.
  std::string spoolDirectory;
  std::size_t maxParts = 1000;
  // The header block of one part.
  std::size_t maxPartHeaderBytes = 8 << 10;
};

class FormFile {
 public:
  std::string field;
  std::string filename;
  std::string contentType;
  std::uint64_t size = 0;

  bool spooled() const { return spool_.valid(); }
  // A reader of the content from its first byte; each call starts afresh.
  Result<std::unique_ptr<RequestBodyReader>> open() const;

 private:
  friend class MultipartReader;
  std::string memory_;
  files::UniqueFd spool_;  // unlinked file holding the content when spooled
};

class MultipartForm {
 public:
  // Every value of a non-file field, in order.
  std::vector<std::string> values(std::string_view name) const;
  // Every file part of a field, in order.
  std::vector<const FormFile*> files(std::string_view name) const;

  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<FormFile> fileParts;
};

// The boundary of a "multipart/form-data; boundary=..." Content-Type; an error for any
// other type or a boundary outside RFC 2046 (1 to 70 characters).
Result<std::string> MultipartBoundary(std::string_view contentType);

using BodyRead = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

// Reads a whole form delimited by `boundary` from `read`. Errors of `read` are passed on
// (a body over its limit stays RequestBodyTooLarge); malformed input is MultipartInvalid.
Result<MultipartForm> ReadMultipartForm(const BodyRead& read, std::string_view boundary, const MultipartLimits& limits);
// The same for a request's body, its boundary taken from its Content-Type.
Result<MultipartForm> ReadMultipartForm(Request& r, const MultipartLimits& limits);

}  // namespace vorn::http
