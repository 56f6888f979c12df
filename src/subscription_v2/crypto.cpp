#include "subscription_v2/crypto.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "base/crypto_api.h"

namespace subscription_v2::crypto {

namespace {

// OpenSSL is reached through the table of base/crypto_api.h, loaded on first use. When libcrypto
// cannot be loaded, each function below fails as it does when its first OpenSSL call fails.
//
// The deleters only ever see objects that the loaded library made.
struct pkeyFree {
  void operator()(EVP_PKEY* p) const { base::loadedCryptoApi()->EVP_PKEY_free(p); }
};
struct pkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { base::loadedCryptoApi()->EVP_PKEY_CTX_free(p); }
};
struct mdCtxFree {
  void operator()(EVP_MD_CTX* p) const { base::loadedCryptoApi()->EVP_MD_CTX_free(p); }
};
struct cipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { base::loadedCryptoApi()->EVP_CIPHER_CTX_free(p); }
};
struct kdfFree {
  void operator()(EVP_KDF* p) const { base::loadedCryptoApi()->EVP_KDF_free(p); }
};
struct kdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { base::loadedCryptoApi()->EVP_KDF_CTX_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

pkeyPtr privateKey(const base::CryptoApi* api, int type, std::string_view raw) {
  if (!api || raw.size() != kKeyBytes) return nullptr;
  return pkeyPtr(api->EVP_PKEY_new_raw_private_key(type, nullptr, bytes(raw), raw.size()));
}

pkeyPtr publicKey(const base::CryptoApi* api, int type, std::string_view raw) {
  if (!api || raw.size() != kKeyBytes) return nullptr;
  return pkeyPtr(api->EVP_PKEY_new_raw_public_key(type, nullptr, bytes(raw), raw.size()));
}

base::Result<std::string> rawPublic(const base::CryptoApi* api, EVP_PKEY* key) {
  std::string out(kKeyBytes, '\0');
  size_t len = out.size();
  if (!api || !key || api->EVP_PKEY_get_raw_public_key(key, bytes(out), &len) != 1 || len != kKeyBytes) {
    return base::err("public key unavailable");
  }
  return out;
}

// GCM lengths are ints in OpenSSL's interface.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::string sha256(std::string_view data) {
  auto digest = base::sha256Digest(data);
  if (!digest) return {};
  return std::string(digest->begin(), digest->end());
}

base::Result<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                     std::size_t length) {
  const base::CryptoApi* api = base::loadedCryptoApi();
  if (!api) return base::err("hkdf unavailable");
  std::unique_ptr<EVP_KDF, kdfFree> kdf(api->EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return base::err("hkdf unavailable");
  std::unique_ptr<EVP_KDF_CTX, kdfCtxFree> ctx(api->EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::err("hkdf unavailable");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      api->OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      api->OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      api->OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      api->OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      api->OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  if (api->EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) != 1) return base::err("hkdf failed");
  return out;
}

base::Result<std::string> ed25519PublicKey(std::string_view seed) {
  const base::CryptoApi* api = base::loadedCryptoApi();
  pkeyPtr key = privateKey(api, EVP_PKEY_ED25519, seed);
  if (!key) return base::err("unusable Ed25519 seed");
  return rawPublic(api, key.get());
}

base::Result<std::string> ed25519Sign(std::string_view seed, std::string_view message) {
  const base::CryptoApi* api = base::loadedCryptoApi();
  pkeyPtr key = privateKey(api, EVP_PKEY_ED25519, seed);
  if (!key) return base::err("unusable Ed25519 seed");
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(api->EVP_MD_CTX_new());
  std::string sig(kEd25519SignatureBytes, '\0');
  size_t len = sig.size();
  if (!ctx || api->EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      api->EVP_DigestSign(ctx.get(), bytes(sig), &len, bytes(message), message.size()) != 1 ||
      len != kEd25519SignatureBytes) {
    return base::err("Ed25519 signing failed");
  }
  return sig;
}

bool ed25519Verify(std::string_view publicKeyBytes, std::string_view message, std::string_view signature) {
  if (signature.size() != kEd25519SignatureBytes) return false;
  const base::CryptoApi* api = base::loadedCryptoApi();
  pkeyPtr key = publicKey(api, EVP_PKEY_ED25519, publicKeyBytes);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(api->EVP_MD_CTX_new());
  return ctx && api->EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         api->EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

base::Result<std::string> x25519PublicKey(std::string_view privateKeyBytes) {
  const base::CryptoApi* api = base::loadedCryptoApi();
  pkeyPtr key = privateKey(api, EVP_PKEY_X25519, privateKeyBytes);
  if (!key) return base::err("unusable X25519 private key");
  return rawPublic(api, key.get());
}

base::Result<std::string> x25519Agree(std::string_view privateKeyBytes, std::string_view peerPublicKey) {
  const base::CryptoApi* api = base::loadedCryptoApi();
  pkeyPtr mine = privateKey(api, EVP_PKEY_X25519, privateKeyBytes);
  pkeyPtr peer = publicKey(api, EVP_PKEY_X25519, peerPublicKey);
  if (!mine || !peer) return base::err("unusable X25519 key");
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> ctx(api->EVP_PKEY_CTX_new(mine.get(), nullptr));
  std::string secret(kKeyBytes, '\0');
  size_t len = secret.size();
  // OpenSSL refuses an all-zero result (a low-order peer key) in EVP_PKEY_derive.
  if (!ctx || api->EVP_PKEY_derive_init(ctx.get()) != 1 || api->EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      api->EVP_PKEY_derive(ctx.get(), bytes(secret), &len) != 1 || len != kKeyBytes) {
    return base::err("X25519 key agreement failed");
  }
  unsigned char any = 0;
  for (char c : secret) any |= static_cast<unsigned char>(c);
  if (any == 0) return base::err("X25519 key agreement failed");
  return secret;
}

base::Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                                     std::string_view plaintext) {
  if (key.size() != kKeyBytes || nonce.empty() || !fitsInt(plaintext.size()) || !fitsInt(aad.size())) {
    return base::err(kCipherSetupError);
  }
  const base::CryptoApi* api = base::loadedCryptoApi();
  if (!api) return base::err(kCipherSetupError);
  std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree> ctx(api->EVP_CIPHER_CTX_new());
  if (!ctx || api->EVP_EncryptInit_ex(ctx.get(), api->EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      api->EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      api->EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) {
    return base::err(kCipherSetupError);
  }
  int len = 0;
  if (!aad.empty() &&
      api->EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return base::err("encryption failed");
  }
  std::string out(plaintext.size() + 16, '\0');
  int total = 0;
  if (!plaintext.empty()) {
    if (api->EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(plaintext), static_cast<int>(plaintext.size())) !=
        1) {
      return base::err("encryption failed");
    }
    total = len;
  }
  if (api->EVP_EncryptFinal_ex(ctx.get(), bytes(out) + total, &len) != 1) return base::err("encryption failed");
  total += len;
  if (api->EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, bytes(out) + total) != 1) {
    return base::err("encryption failed");
  }
  out.resize(static_cast<std::size_t>(total) + 16);
  return out;
}

base::Status aesGcmOpenInPlace(std::string_view key, std::string_view nonce, std::string_view aad, std::string& data,
                               std::string_view tag) {
  if (key.size() != kKeyBytes || nonce.empty() || !fitsInt(data.size()) || !fitsInt(aad.size())) {
    return base::err(kCipherSetupError);
  }
  if (tag.size() != 16) return base::err("authentication");
  const base::CryptoApi* api = base::loadedCryptoApi();
  if (!api) return base::err(kCipherSetupError);
  std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree> ctx(api->EVP_CIPHER_CTX_new());
  if (!ctx || api->EVP_DecryptInit_ex(ctx.get(), api->EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      api->EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      api->EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) {
    return base::err(kCipherSetupError);
  }
  unsigned char tagCopy[16];
  std::copy(tag.begin(), tag.end(), tagCopy);
  int len = 0;
  if (!aad.empty() &&
      api->EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return base::err("authentication");
  }
  int total = 0;
  // GCM is a stream mode: OpenSSL decrypts with the output on top of the input.
  if (!data.empty()) {
    if (api->EVP_DecryptUpdate(ctx.get(), bytes(data), &len, bytes(data), static_cast<int>(data.size())) != 1) {
      return base::err("authentication");
    }
    total = len;
  }
  if (api->EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tagCopy) != 1 ||
      api->EVP_DecryptFinal_ex(ctx.get(), bytes(data) + total, &len) != 1) {
    // Do not leave unauthenticated plaintext behind.
    std::fill(data.begin(), data.end(), '\0');
    return base::err("authentication");
  }
  total += len;
  data.resize(static_cast<std::size_t>(total));
  return base::Status::success();
}

}  // namespace subscription_v2::crypto
