// The helper role on its own, as systemd would start it per connection: the client's socket
// is standard input and output. Used where the full executable does not dispatch it.
#include "platform/system.hpp"
#include "storageadmin/serve.hpp"

int main() { return vorn::storageadmin::RunHelper(vorn::platform::System::production(), 0, 1); }
