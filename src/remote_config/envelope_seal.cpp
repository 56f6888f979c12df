// Sealing of configuration documents and update manifests (the operator's side of the envelope).
// The service itself never seals; the operator tool, the benchmark and tests do.

#include <memory>

#include "base/crypto_api.h"
#include "base/json.h"
#include "base/util.h"
#include "remote_config/envelope.h"

namespace remote_config {

namespace {

// OpenSSL is reached through the table of base/crypto_api.h, loaded on first use. When libcrypto
// cannot be loaded, the signing key counts as unusable and sealing fails as it does for such a key.
//
// The deleters only ever see objects that the loaded library made.
struct pkeyFree {
  void operator()(EVP_PKEY* p) const { base::loadedCryptoApi()->EVP_PKEY_free(p); }
};
struct mdCtxFree {
  void operator()(EVP_MD_CTX* p) const { base::loadedCryptoApi()->EVP_MD_CTX_free(p); }
};
struct cipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { base::loadedCryptoApi()->EVP_CIPHER_CTX_free(p); }
};

using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

pkeyPtr privateKey(const base::CryptoApi* api, std::string_view seed) {
  if (!api || seed.size() != kKeyBytes) return nullptr;
  return pkeyPtr(api->EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
}

base::Result<std::string> signEd25519(std::string_view seed, std::string_view message) {
  const base::CryptoApi* api = base::loadedCryptoApi();
  pkeyPtr key = privateKey(api, seed);
  if (!key) return base::err("invalid signing key");
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(api->EVP_MD_CTX_new());
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (!ctx || api->EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      api->EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                          message.size()) != 1 ||
      len != 64) {
    return base::err("signing failed");
  }
  return sig;
}

struct sealedParts {
  std::string ciphertext;
  std::string tag;
};

base::Result<sealedParts> encryptGCM(std::string_view key, std::string_view nonce, std::string_view aad,
                                     std::string_view plain) {
  if (key.size() != kKeyBytes) return base::err("invalid AES key");
  const base::CryptoApi* api = base::loadedCryptoApi();
  if (!api) return base::err("encryption failed");
  std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree> ctx(api->EVP_CIPHER_CTX_new());
  sealedParts out;
  out.ciphertext.assign(plain.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.ciphertext.data());
  int len = 0;
  std::size_t total = 0;
  if (!ctx || api->EVP_EncryptInit_ex(ctx.get(), api->EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      api->EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      api->EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      api->EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      api->EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(plain), static_cast<int>(plain.size())) != 1) {
    return base::err("encryption failed");
  }
  total = static_cast<std::size_t>(len);
  if (api->EVP_EncryptFinal_ex(ctx.get(), dst + total, &len) != 1) return base::err("encryption failed");
  total += static_cast<std::size_t>(len);
  out.ciphertext.resize(total);
  out.tag.assign(16, '\0');
  if (api->EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) != 1) {
    return base::err("encryption failed");
  }
  return out;
}

void appendMember(std::string& out, std::string_view name, std::string_view encodedValue) {
  if (out.size() > 1) out += ',';
  base::json::appendWebString(out, name);
  out += ':';
  out += encodedValue;
}

void appendStringMember(std::string& out, std::string_view name, std::string_view value) {
  std::string encoded;
  base::json::appendWebString(encoded, value);
  appendMember(out, name, encoded);
}

}  // namespace

base::Result<sealingKeys> generateSealingKeys() {
  auto aes = base::randomBytes(kKeyBytes);
  if (!aes) return base::err(aes.error());
  auto seed = base::randomBytes(kKeyBytes);
  if (!seed) return base::err(seed.error());
  return sealingKeys{std::move(aes).value(), std::move(seed).value()};
}

base::Result<std::string> signingPublicKey(std::string_view signingSeed) {
  const base::CryptoApi* api = base::loadedCryptoApi();
  pkeyPtr key = privateKey(api, signingSeed);
  if (!key) return base::err("invalid signing key");
  std::string pub(kKeyBytes, '\0');
  std::size_t len = pub.size();
  if (api->EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kKeyBytes) {
    return base::err("invalid signing key");
  }
  return pub;
}

base::Result<std::string> sealEnvelope(std::string_view payload, const sealingKeys& keys, std::string_view nonce) {
  if (keys.aesKey.size() != kKeyBytes) return base::err("the AES key must be 32 bytes");
  auto pub = signingPublicKey(keys.signingSeed);
  if (!pub) return base::err("the signing key must be a 32-byte Ed25519 private key");
  if (payload.empty()) return base::err("the payload is empty");

  std::string nonceBytes(nonce);
  if (nonceBytes.empty()) {
    auto drawn = base::randomBytes(12);
    if (!drawn) return base::err(drawn.error());
    nonceBytes = std::move(drawn).value();
  }
  if (nonceBytes.size() != 12) return base::err("the nonce must be 12 bytes");

  const std::string kid = remoteConfigKeyID(*pub);
  const std::string header = "lumeta-config\n1\nA256GCM\nEd25519\n" + kid;
  auto sealed = encryptGCM(keys.aesKey, nonceBytes, header, payload);
  if (!sealed) return base::err(sealed.error());

  const std::string nonceText = base::base64urlEncode(nonceBytes);
  const std::string ciphertextText = base::base64urlEncode(sealed->ciphertext);
  const std::string tagText = base::base64urlEncode(sealed->tag);
  auto signature = signEd25519(keys.signingSeed, header + "\n" + nonceText + "\n" + ciphertextText + "\n" + tagText);
  if (!signature) return base::err(signature.error());

  std::string out = "{";
  out.reserve(ciphertextText.size() + 320);
  appendStringMember(out, "format", "lumeta-config");
  appendMember(out, "version", "1");
  appendStringMember(out, "alg", "A256GCM");
  appendStringMember(out, "sig", "Ed25519");
  appendStringMember(out, "kid", kid);
  appendStringMember(out, "nonce", nonceText);
  appendStringMember(out, "ciphertext", ciphertextText);
  appendStringMember(out, "tag", tagText);
  appendStringMember(out, "signature", base::base64urlEncode(*signature));
  out += "}\n";
  if (out.size() > kMaxDocumentBytes) return base::err("the sealed document would exceed 1048576 bytes");
  return out;
}

}  // namespace remote_config
