// Device replies are hostile: every reader of a datagram or reply body of the LAN scan
// takes any bytes without crashing, and what it accepts keeps the record's own rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "discovery/multicast.hpp"
#include "discovery/unicast.hpp"

namespace {

using namespace vorn::discovery;

// The address has to stay equal to the text checkRecord compares with, since accepted records must
// carry the sender's address and not one claimed in the reply.
const IPv4 Sender{192, 168, 1, 64};

void check(bool ok) {
  if (!ok) std::abort();
}

void checkRecord(const Camera& c) {
  check(c.Address == "192.168.1.64");
  check(c.Protocols.size() == 1);
  check(c.RTSPPort >= 0 && c.RTSPPort <= 65535);
  check(c.ManagementPort >= 0 && c.ManagementPort <= 65535);
  check(c.Channels >= 0 && c.Channels <= 256);
  check(c.Model.size() <= 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Built once, on the first input. The inquiry and first message id are overwritten with
  // constants, so an input that quotes them means the same in each run; ids[0] requires newProbes
  // to return at least one id.
  static const Probes probes = [] {
    Probes p = newProbes();
    p.inquiry = "0D0C7A4E-6F1B-4A5C-9B0E-1234567890AB";
    p.ids[0].messageID = "urn:uuid:00000000-0000-0000-0000-000000000001";
    return p;
  }();
  if (Reply r = sadpReply(bytes, probes.inquiry, Sender); r.ok) checkRecord(r.device);
  if (Reply r = dahuaReply(bytes, Sender); r.ok) checkRecord(r.device);
  for (const Camera& c : parseReply(bytes, probes.ids, Sender)) {
    checkRecord(c);
    check(!c.Service.empty());
  }
  // Zero is the answer for bytes with no usable status line, so 99 or 600 must come back as 0.
  const int status = rtspStatusLine(bytes);
  check(status == 0 || (status >= 100 && status <= 599));
  (void)onvifCapabilitiesAnswer(200, bytes, Sender, "http://192.168.1.64:80/onvif/device_service");
  Collected collected;
  acceptDatagram(bytes, false, Sender, true, probes, collected);
  // Two or more records from one datagram are accepted only if its bytes contain "ProbeMatch";
  // otherwise the limit is one.
  check(collected.records.size() <= 1 || bytes.find("ProbeMatch") != std::string_view::npos);
  return 0;
}
