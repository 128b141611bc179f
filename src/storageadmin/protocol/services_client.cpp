/*
 * Sends the helper a single request to set up the appliance's services and turns its answer, or
 * the failure to get one, into a Status.
 */
#include "storageadmin/protocol/services_client.hpp"

#include "platform/paths.hpp"
#include "storageadmin/protocol/helper_client.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::storageadmin {

Status RequestApplianceServices(const platform::System& sys, const ServicesClientLimits& limits) {
  Request request;
  // The only field set: Valid() accepts this flag alone, and adding an approval or a code would
  // make the request invalid.
  request.ensureUpdateTimers = true;
  auto answer = ExchangeWithHelper(sys.path(platform::paths::StorageSocket), request,
                                   HelperExchange{limits.connect, limits.exchange, 1 << 20});
  if (!answer) {
    // The dial step reads as it always did: "dial unix <path>: ...".
    if (answer.error().is(HelperUnreachable) && answer.error().cause()) return *answer.error().cause();
    return answer.error();
  }
  if (!answer->ok) return Error(answer->message);
  return {};
}

}  // namespace vorn::storageadmin
