// Field checks of records whose actions this helper does not perform yet. Refusing them
// keeps such a request from being accepted and then silently ignored.
#include "storageadmin/request.hpp"

namespace vorn::storageadmin {

bool ReconcileRequest::valid() const { return false; }
bool ConfigurationBackup::valid() const { return false; }

}  // namespace vorn::storageadmin
