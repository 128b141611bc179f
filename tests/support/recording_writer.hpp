#pragma once
// A response writer that keeps what a handler wrote, for tests that call a handler directly.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/headers.hpp"
#include "http/response.hpp"

namespace vorn::testing {

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  // The first status counts; the headers are kept as they were when it was sent.
  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = headers_;
  }
  Status write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    body.append(data);
    return {};
  }
  Status flush() override { return {}; }
  Status extendWriteDeadline(std::chrono::nanoseconds d) override {
    extended = d;
    return {};
  }
  Status extendReadDeadline(std::chrono::nanoseconds) override { return {}; }
  Result<std::unique_ptr<http::Connection>> takeOver() override { return Error("not a connection"); }
  int status() const override { return status_; }

  // The headers as sent with the status.
  const http::Headers& sent() const { return sent_; }
  std::string body;
  // The last write deadline the handler asked for.
  std::optional<std::chrono::nanoseconds> extended;

 private:
  http::Headers headers_, sent_;
  int status_ = 0;
};

}  // namespace vorn::testing
