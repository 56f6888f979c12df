// Fuzz target for the secure gateway's answers, with a fixed key set (gateway signing key, shared
// secret, key identifier, request identifier). The first input byte picks what the rest is:
//   even: an answer envelope as received; bit 1 set: the target signs it with the gateway's key
//         first, so that the checks after the signature are reached too;
//   odd:  the plaintext of an answer, which the target encrypts and signs as the gateway does.
// Properties: every failure carries a valid protocol code; a profile read from a successful
// answer stays within its limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/util.h"
#include "fuzz_support.h"
#include "subscription_v2/client.h"
#include "subscription_v2/crypto.h"

namespace {

namespace sv2 = subscription_v2;
using base::json::Value;

constexpr char kRequestID[] = "0123456789abcdef0123456789abcdef";

struct Fixed {
  std::string signingSeed = std::string(32, '\x11');
  std::string sharedSecret = std::string(32, '\x22');
  sv2::subscriptionV2RemoteConfig settings;
  std::string key;
  std::string aad;
};

const Fixed& fixed() {
  static const Fixed f = [] {
    Fixed out;
    out.settings.GatewayPath = "/api/v2/secure";
    out.settings.KeyID = "fuzz-key";
    out.settings.ServerEncryptionPublicKey = std::string(32, '\x33');
    out.settings.ServerSigningPublicKey = *sv2::crypto::ed25519PublicKey(out.signingSeed);
    out.key = *sv2::deriveSubscriptionV2Key(out.sharedSecret, out.settings.KeyID, "response", kRequestID);
    Value aad = Value::object();
    aad.set("kid", out.settings.KeyID);
    aad.set("request_id", kRequestID);
    aad.set("v", 1);
    out.aad = *sv2::canonicalSubscriptionV2JSON(aad);
    return out;
  }();
  return f;
}

void sign(Value& envelope, const Fixed& f) {
  envelope.erase("signature");
  auto bytes = sv2::canonicalSubscriptionV2JSON(envelope);
  if (!bytes.ok()) return;
  auto sig = sv2::crypto::ed25519Sign(f.signingSeed, *bytes);
  fuzz::check(sig.ok());
  envelope.set("signature", base::base64urlEncode(*sig));
}

void open(const Fixed& f, Value envelope) {
  auto data = sv2::decryptSubscriptionV2Response(f.settings, kRequestID, f.sharedSecret, std::move(envelope));
  if (!data.ok()) {
    fuzz::check(sv2::validSubscriptionV2Code(data.error().Code));
    return;
  }
  fuzz::check(data->isObject());
  auto profile = sv2::readSubscriptionV2Profile(std::move(*data));
  if (profile.ok()) {
    fuzz::check(profile->size() <= sv2::kMaxProfileBytes);
  } else {
    fuzz::check(sv2::validSubscriptionV2Code(profile.error().Code));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixed& f = fixed();
  const std::uint8_t mode = data[0];
  const std::string_view rest = fuzz::text(data + 1, size - 1);

  if (mode % 2 == 0) {
    auto envelope = base::json::parse(rest);
    if (!envelope.ok()) return 0;
    if (mode & 2) sign(*envelope, f);
    open(f, std::move(*envelope));
    return 0;
  }

  const std::string nonce(12, '\x44');
  auto sealed = sv2::crypto::aesGcmSeal(f.key, nonce, f.aad, rest);
  fuzz::check(sealed.ok() && sealed->size() == rest.size() + sv2::kGcmTagBytes);
  Value envelope = Value::object();
  envelope.set("v", 1);
  envelope.set("kid", f.settings.KeyID);
  envelope.set("request_id", kRequestID);
  envelope.set("nonce", base::base64urlEncode(nonce));
  envelope.set("ciphertext", base::base64urlEncode(sealed->substr(0, rest.size())));
  envelope.set("tag", base::base64urlEncode(sealed->substr(rest.size())));
  sign(envelope, f);
  open(f, std::move(envelope));
  return 0;
}
