#pragma once
// The checks shared by the camera operations reserved to the appliance itself: who may ask
// (its own browser on loopback), what a device login may look like, and one change at a
// time per device.
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace vorn::backend {

// True only when the host part of the remote address is a loopback IP address (127.0.0.0/8,
// also IPv4-mapped, or ::1) and Origin is exactly "http://" followed by Host, port included.
// A missing Origin fails. Each caller answers its own 403 text.
bool localCameraAdmin(const http::Request& r);

// The shape of a device login: a user name not blank, at most 128 bytes; a password of 1 to
// 256 bytes; neither with a control character (U+0000-U+001F, U+007F-U+009F).
bool validCameraLogin(std::string_view username, std::string_view password);
// True when the text holds a control character as validCameraLogin counts them.
bool loginHasControl(std::string_view s);

// Device ids with a management change or firmware transfer running (one set in the
// dashboard's services). Take a Mark and keep it
// for the whole request; it lets go on every way out.
class CameraMutations {
 public:
  class Mark {
   public:
    Mark() = default;
    Mark(Mark&& o) noexcept : owner_(o.owner_), id_(std::move(o.id_)) { o.owner_ = nullptr; }
    Mark& operator=(Mark&&) = delete;
    ~Mark();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class CameraMutations;
    Mark(CameraMutations* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    CameraMutations* owner_ = nullptr;
    std::string id_;
  };

  // An empty Mark when the id is already marked.
  Mark tryMark(const std::string& id);
  bool marked(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

}  // namespace vorn::backend
