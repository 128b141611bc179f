/*
 * Formats server-sent events and comments as text and passes them to a ResponseWriter, flushing
 * after each. Every message is built whole before emit, which first renews the write deadline if a
 * timeout is set, and stops at the first failure.
 */
#include "http/sse.hpp"

#include <string>

namespace vorn::http {

EventStream::EventStream(ResponseWriter& w, std::string_view cacheControl) : w_(w) {
  w_.header().set("Content-Type", "text/event-stream");
  if (!cacheControl.empty()) w_.header().set("Cache-Control", cacheControl);
}

Status EventStream::emit(std::string_view text) {
  if (writeTimeout_.count() > 0) {
    if (auto s = w_.extendWriteDeadline(writeTimeout_); !s) return s;
  }
  if (auto s = w_.write(text); !s) return s;
  return w_.flush();
}

Status EventStream::comment(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  out += ": ";
  // A line break would end the comment and let the rest be parsed as a field.
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out += "\n\n";
  return emit(out);
}

Status EventStream::send(std::string_view data, std::string_view event) {
  std::string out;
  out.reserve(data.size() + event.size() + 16);
  if (!event.empty()) {
    out += "event: ";
    for (char c : event) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\n";
  }
  // Every line of the data is its own "data:" line (a client joins them with line feeds);
  // "\r\n", "\r" and "\n" all end a line.
  std::size_t start = 0;
  // "a\r\nb\n" gives "data: a", "data: b" and an empty "data: ", so the final break survives;
  // empty data still gives one line.
  for (;;) {
    auto nl = data.find_first_of("\r\n", start);
    out += "data: ";
    out += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    if (data[nl] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += "\n";
  return emit(out);
}

}  // namespace vorn::http
