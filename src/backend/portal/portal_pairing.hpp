#pragma once
// Pairing with the portal by QR code or 6-digit code: the start (the portal is told the
// device, a token and a code; the owner scans or types them in the portal) and the poll
// that waits for the portal to grant the link, then installs the add-ons of the granted
// modules and runs a first roster sync.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "json/object.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

class AddonInstaller;
class aiStage;
class pendrixLink;

// The portal's answer to a pairing-status request; other keys are ignored.
struct pendrixPairStatus {
  std::string status;
  std::string tenant_id;
  std::string tenant_name;
  std::string api_key;
  std::string hmac_secret;
  std::vector<std::string> enabled_modules;
  void fromJson(json::Fields& f);
};

inline constexpr std::size_t PairStatusLimit = 1u << 20;

// The answer read; nothing usable for anything that is not a JSON object of that form.
std::optional<pendrixPairStatus> ReadPairStatus(std::string_view body);

// "100000" to "999999" from 4 random bytes.
std::string generateSixDigitCode();

// The add-ons the granted modules need, one entry per module that needs one, in order:
// "attendance" and "hospitality_dining" need "face", "industrial_ppe" needs "ppe".
std::vector<std::string> AddonsForModules(const std::vector<std::string>& modules);
// Asks the installer for each of them (one already installing or installed is left alone).
void applyPairedModules(AddonInstaller& installer, const std::vector<std::string>& modules);

// What a finished pairing goes on with; either may be absent.
struct pendrixFollowUp {
  std::shared_ptr<AddonInstaller> addons;
  std::shared_ptr<aiStage> ai;
};

// What a pairing start answers, keys in this order.
struct pendrixPairing {
  std::string device_id;
  std::string pairing_token;
  std::string short_code;
  std::string pair_url;
  std::string qr_payload;
  std::string qr_data_uri;
  int expires_in = 300;
  json::Object toJson() const;
};

// A fresh pairing for the portal at `base`: identity, token, code, the pair URL and its QR.
pendrixPairing NewPendrixPairing(const pendrixLink& link, std::string_view base);

// Polls the portal's pairing status every few seconds until it says "paired" (with a key),
// "expired", or the pairing's five minutes are over. Paired: the settings take the portal's
// grant, the add-ons are asked for and a roster sync runs (at most 120 s).
void pollPendrixPairing(pendrixLink& link, const tasks::Context& ctx, const std::string& base,
                        const std::string& deviceID, const std::string& pairingToken, const pendrixFollowUp& next);

}  // namespace vorn::backend
