#pragma once
// Which upload addresses a reservation may hand the appliance: presigned HTTPS on the
// storage provider's domain and nothing else, so a service answer cannot aim the clip at
// another host, a port of its choosing or a plain-text connection.
#include <string_view>

namespace vorn::cloudservice {

// https, no user information, no explicit port, no fragment, a host that is `domain` or
// ends with "." + `domain` (a bare suffix would also admit "evil" + domain), and a
// non-empty X-Amz-Signature query value.
bool ValidUploadAddress(std::string_view address, std::string_view domain);

}  // namespace vorn::cloudservice
