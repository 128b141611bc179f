/*
 * Parses a form in one forward pass over a sliding buffer. MultipartReader drops the preamble,
 * then alternates between a part's header block and its content until a delimiter followed by "--"
 * ends the form. Content reaches a sink in pieces, and the sink decides whether they stay in
 * memory or go to a temporary file, all parts drawing on one shared budget. The finished form owns
 * its values and files, and FormFile::open later gives independent readers over either kind of
 * storage.
 */
#include "http/multipart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "text/ascii.hpp"

namespace vorn::http {

const ErrorKind MultipartInvalid{"http: malformed multipart form"};

namespace {

constexpr std::size_t ReadChunk = 64 << 10;

Error invalid(std::string why) { return Error("multipart form: " + std::move(why), &MultipartInvalid); }

// "type/subtype; a=b; c=\"d\"": the lower-cased type and its parameters (names lower-cased).
// Nullopt when it does not parse or a parameter repeats.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

// Reads the type up to the first ";" and then one name=value pair per turn. A trailing ";" is
// accepted, but text after a value that does not start with ";" makes the whole header fail.
std::optional<MediaType> parseMediaType(std::string_view s) {
  MediaType out;
  auto semi = s.find(';');
  std::string_view type = text::Trim(s.substr(0, semi), " \t");
  if (type.empty()) return std::nullopt;
  for (char c : type)
    if (!IsTokenChar(c) && c != '/') return std::nullopt;
  out.type = text::Lower(type);
  if (semi == std::string_view::npos) return out;
  s.remove_prefix(semi + 1);
  for (;;) {
    s = text::Trim(s, " \t");
    if (s.empty()) return out;
    std::size_t i = 0;
    while (i < s.size() && IsTokenChar(s[i])) ++i;
    if (i == 0 || i >= s.size() || s[i] != '=') return std::nullopt;
    std::string name = text::Lower(s.substr(0, i));
    s.remove_prefix(i + 1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      std::size_t j = 1;
      bool closed = false;
      for (; j < s.size(); ++j) {
        // A backslash is dropped and the next character taken literally, so an escaped quote does
        // not end the value.
        if (s[j] == '\\' && j + 1 < s.size()) {
          value.push_back(s[++j]);
        } else if (s[j] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(s[j]);
        }
      }
      if (!closed) return std::nullopt;
      // j stands on the closing quote, so one more character is skipped.
      s.remove_prefix(j + 1);
    } else {
      std::size_t j = 0;
      while (j < s.size() && IsTokenChar(s[j])) ++j;
      if (j == 0) return std::nullopt;
      value = std::string(s.substr(0, j));
      s.remove_prefix(j);
    }
    // Repeats are refused, so no choice between two values of one name ever arises.
    if (out.param(name)) return std::nullopt;
    out.params.emplace_back(std::move(name), std::move(value));
    s = text::Trim(s, " \t");
    if (s.empty()) return out;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
  }
}

// Reads a spooled file from its first byte without moving any shared offset.
class SpoolReader final : public RequestBodyReader {
 public:
  explicit SpoolReader(files::UniqueFd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(char* buf, std::size_t size) override {
    for (;;) {
      // The descriptor is a duplicate and shares its file offset with the form's own, which the
      // spooling writes left at the end. pread takes an explicit offset, so each reader starts at
      // byte 0 and several can run side by side.
      ssize_t n = ::pread(fd_.get(), buf, size, offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error("read spooled form file").withErrno(errno);
      offset_ += n;
      return std::size_t(n);
    }
  }

 private:
  files::UniqueFd fd_;
  off_t offset_ = 0;
};

// Holds a reference to the string and not a copy, so the FormFile that opened it must outlive the
// reader and keep its content in place.
class MemoryReader final : public RequestBodyReader {
 public:
  explicit MemoryReader(const std::string& data) : data_(data) {}
  Result<std::size_t> read(char* buf, std::size_t size) override {
    std::size_t n = std::min(size, data_.size() - offset_);
    std::memcpy(buf, data_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  const std::string& data_;
  std::size_t offset_ = 0;
};

// write may take only part of the data, so the loop goes on with the rest; a call interrupted by a
// signal is repeated.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("write spooled form file").withErrno(errno);
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<RequestBodyReader>> FormFile::open() const {
  if (!spool_.valid()) return std::unique_ptr<RequestBodyReader>(std::make_unique<MemoryReader>(memory_));
  // The reader gets a descriptor of its own, so it stays usable after the FormFile has closed the
  // original, even though the file has no name left to open.
  int fd = ::fcntl(spool_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error("open spooled form file").withErrno(errno);
  return std::unique_ptr<RequestBodyReader>(std::make_unique<SpoolReader>(files::UniqueFd(fd)));
}

std::vector<std::string> MultipartForm::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields)
    if (k == name) out.push_back(v);
  return out;
}

// The pointers lead into fileParts and hold only while that vector is neither changed nor
// destroyed.
std::vector<const FormFile*> MultipartForm::files(std::string_view name) const {
  std::vector<const FormFile*> out;
  for (const FormFile& f : fileParts)
    if (f.field == name) out.push_back(&f);
  return out;
}

Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto m = parseMediaType(contentType);
  if (!m || m->type != "multipart/form-data") return invalid("not multipart/form-data");
  const std::string* b = m->param("boundary");
  // A quoted parameter can contain spaces, so the boundary is checked for one at its end, besides
  // its length.
  if (!b || b->empty() || b->size() > 70 || b->back() == ' ') return invalid("bad boundary");
  return *b;
}

// Reads one form and is then spent, because run moves the form out. The unread input is buf_ from
// pos_ onward. A call to need or more can shift the buffer and set pos_ back to 0, so no index or
// view into buf_ may be kept across one.
class MultipartReader {
 public:
  MultipartReader(const BodyRead& read, std::string_view boundary, const MultipartLimits& limits)
      : read_(read), limits_(limits), delimiter_("\r\n--" + std::string(boundary)), budget_(limits.memory) {
    // The first boundary may open the body: read as if a line break came before it.
    buf_ = "\r\n";
  }

  Result<MultipartForm> run() {
    // Preamble: everything before the first delimiter is dropped.
    if (Status s = content(nullptr); !s) return s.error();
    for (std::size_t parts = 0;; ++parts) {
      // After a delimiter: "--" ends the form; else padding and a line break open a part.
      if (Status s = need(2); !s) return s.error();
      // What follows the closing delimiter is left unread in the body.
      if (buf_.compare(pos_, 2, "--") == 0) return std::move(form_);
      while (true) {
        if (Status s = need(1); !s) return s.error();
        if (buf_[pos_] != ' ' && buf_[pos_] != '\t') break;
        ++pos_;
      }
      if (Status s = need(2); !s) return s.error();
      if (buf_.compare(pos_, 2, "\r\n") != 0) return invalid("boundary line");
      pos_ += 2;
      // The count is tested before the part is read: with maxParts at 1000, the 1001st part is
      // refused. Nameless parts count too.
      if (parts >= limits_.maxParts) return invalid("too many parts");
      if (Status s = part(); !s) return s.error();
    }
  }

 private:
  // At least n unread bytes, or an error at the end of the body.
  Status need(std::size_t n) {
    while (buf_.size() - pos_ < n) {
      auto got = more();
      if (!got) return got.error();
      if (!*got) return invalid("unexpected end of body");
    }
    return {};
  }

  // Drops the consumed bytes, then appends up to one chunk. False means the body has ended, which
  // is kept apart from a read error.
  Result<bool> more() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t have = buf_.size();
    buf_.resize(have + ReadChunk);
    auto n = read_(buf_.data() + have, ReadChunk);
    // Shrinks the buffer back to what was really read, also on failure. The min keeps a callback
    // that reports more than it was offered from growing the string past the bytes read.
    buf_.resize(have + (n ? std::min(*n, ReadChunk) : 0));
    if (!n) return n.error();
    return *n > 0;
  }

  // Hands the bytes up to the next delimiter to `sink` (nullptr drops them) and consumes
  // the delimiter.
  Status content(const std::function<Status(std::string_view)>* sink) {
    for (;;) {
      std::size_t at = buf_.find(delimiter_, pos_);
      if (at != std::string::npos) {
        if (sink)
          if (Status s = (*sink)(std::string_view(buf_).substr(pos_, at - pos_)); !s) return s;
        pos_ = at + delimiter_.size();
        return {};
      }
      // All but a tail that could start a delimiter is content.
      if (buf_.size() - pos_ >= delimiter_.size()) {
        // A delimiter may be cut by the end of the buffer, so its length less one byte is held
        // back. With boundary "abc" the delimiter has 7 bytes: of 20 unread bytes, 14 go to the
        // sink and 6 wait for the next chunk.
        std::size_t safe = buf_.size() - (delimiter_.size() - 1);
        if (sink)
          if (Status s = (*sink)(std::string_view(buf_).substr(pos_, safe - pos_)); !s) return s;
        pos_ = safe;
      }
      auto got = more();
      if (!got) return got.error();
      if (!*got) return invalid("unexpected end of body");
    }
  }

  Status part() {
    // The header block ends with an empty line.
    std::size_t end;
    for (;;) {
      // A part with no headers at all starts straight with the empty line, which the search for a
      // double line break would miss.
      if (buf_.compare(pos_, 2, "\r\n") == 0 && buf_.size() - pos_ >= 2) {
        end = pos_;
        break;
      }
      end = buf_.find("\r\n\r\n", pos_);
      if (end != std::string::npos) {
        // The line break of the last header stays in the block, so every line in it ends with one
        // and the search below always finds it. For "A: b" followed by two line breaks the block
        // is 6 bytes long and the content starts at offset 8.
        end += 2;
        break;
      }
      if (buf_.size() - pos_ > limits_.maxPartHeaderBytes) return invalid("part header too long");
      auto got = more();
      if (!got) return got.error();
      if (!*got) return invalid("unexpected end of body");
    }
    // Checked again because the end may have turned up in the same chunk that carried the block
    // past the limit.
    if (end - pos_ > limits_.maxPartHeaderBytes) return invalid("part header too long");
    std::string_view block = std::string_view(buf_).substr(pos_, end - pos_);
    std::string disposition, type;
    bool seenDisposition = false;
    while (!block.empty()) {
      auto nl = block.find("\r\n");
      std::string_view line = block.substr(0, nl);
      block.remove_prefix(nl + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return invalid("part header line");
      for (char c : line.substr(0, colon))
        if (!IsTokenChar(c)) return invalid("part header name");
      std::string name = text::Lower(line.substr(0, colon));
      std::string value(text::Trim(line.substr(colon + 1), " \t"));
      if (name == "content-disposition") {
        if (seenDisposition) return invalid("two content dispositions");
        seenDisposition = true;
        disposition = std::move(value);
      } else if (name == "content-type") {
        type = std::move(value);
      }
    }
    // The header values have been copied out by now; from here on the reads for the content may
    // overwrite the block.
    pos_ = end + 2;
    auto d = parseMediaType(disposition);
    if (!d || d->type != "form-data") return invalid("part is not form-data");
    const std::string* fieldName = d->param("name");
    const std::string* filename = d->param("filename");
    // The content still has to be read through, so that the next part starts right after its
    // delimiter.
    if (!fieldName || fieldName->empty()) return content(nullptr);  // nameless parts carry nothing
    if (!filename) return valuePart(*fieldName);
    FormFile f;
    f.field = *fieldName;
    f.filename = *filename;
    f.contentType = std::move(type);
    if (Status s = filePart(f); !s) return s;
    form_.fileParts.push_back(std::move(f));
    return {};
  }

  Status valuePart(const std::string& name) {
    std::string value;
    const std::function<Status(std::string_view)> sink = [&](std::string_view bytes) -> Status {
      // Comparing before subtracting keeps the unsigned budget from wrapping around.
      if (bytes.size() > budget_) return invalid("form values too large");
      budget_ -= bytes.size();
      value.append(bytes);
      return {};
    };
    if (Status s = content(&sink); !s) return s;
    if (name.size() > budget_) return invalid("form values too large");
    budget_ -= name.size();
    form_.fields.emplace_back(name, std::move(value));
    return {};
  }

  // Pieces stay in memory while they fit the budget. The first that does not fit moves the part to
  // a file, and later pieces follow it there even if they would fit. With 100 bytes of budget, 80
  // held and a piece of 30 arriving, the 80 are written out, the budget returns to 100 and the 30
  // go to the file.
  Status filePart(FormFile& f) {
    const std::function<Status(std::string_view)> sink = [&](std::string_view bytes) -> Status {
      // Counted before the storage is chosen, so size covers both the bytes kept in memory and
      // those spooled.
      f.size += bytes.size();
      if (!f.spool_.valid() && bytes.size() <= budget_) {
        budget_ -= bytes.size();
        f.memory_.append(bytes);
        return {};
      }
      if (!f.spool_.valid()) {
        if (Status s = spool(f); !s) return s;
      }
      return writeAll(f.spool_.get(), bytes);
    };
    return content(&sink);
  }

  // Moves the part to an unlinked temporary file; its memory goes back to the budget.
  Status spool(FormFile& f) {
    std::string pattern = limits_.spoolDirectory + "/.form-upload-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return Error("create spooled form file in " + limits_.spoolDirectory).withErrno(errno);
    ::unlink(pattern.c_str());
    // The descriptor gets its owner before the first write, so an error return below does not leak
    // it.
    f.spool_.reset(fd);
    if (Status s = writeAll(fd, f.memory_); !s) return s;
    budget_ += f.memory_.size();
    // Swapping with an empty string releases the storage, which clear() need not do.
    std::string().swap(f.memory_);
    return {};
  }

  const BodyRead& read_;
  const MultipartLimits& limits_;
  const std::string delimiter_;
  // Bytes that may still be kept in memory, shared by all parts of the form.
  std::size_t budget_;
  std::string buf_;
  std::size_t pos_ = 0;
  MultipartForm form_;
};

Result<MultipartForm> ReadMultipartForm(const BodyRead& read, std::string_view boundary, const MultipartLimits& limits) {
  if (boundary.empty() || boundary.size() > 70) return invalid("bad boundary");
  return MultipartReader(read, boundary, limits).run();
}

Result<MultipartForm> ReadMultipartForm(Request& r, const MultipartLimits& limits) {
  auto boundary = MultipartBoundary(r.header("Content-Type"));
  if (!boundary) return boundary.error();
  // Reading through the request keeps its body limit in force, and the error for passing it comes
  // back unchanged.
  const BodyRead read = [&r](char* buf, std::size_t n) { return r.read(buf, n); };
  return ReadMultipartForm(read, *boundary, limits);
}

}  // namespace vorn::http
