// The primitives of the secure subscription protocol on OpenSSL: SHA-256, HKDF-SHA256, X25519,
// Ed25519 and AES-256-GCM, on raw byte strings. Shared by the client, the operator's gateway key
// generation and the benchmarks; every function is pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace subscription_v2::crypto {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

std::string sha256(std::string_view data);
base::Result<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                     std::size_t length);

// Ed25519 (RFC 8032) from a 32-byte seed.
base::Result<std::string> ed25519PublicKey(std::string_view seed);
base::Result<std::string> ed25519Sign(std::string_view seed, std::string_view message);
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// X25519 from a 32-byte private scalar (clamped by the primitive).
base::Result<std::string> x25519PublicKey(std::string_view privateKey);
// The shared secret; an error when a key is unusable or the result is all zero.
base::Result<std::string> x25519Agree(std::string_view privateKey, std::string_view peerPublicKey);

// AES-256-GCM with a 12-byte nonce: ciphertext followed by the 16-byte tag.
base::Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                                     std::string_view plaintext);
// Opens `data` (the ciphertext) with its 16-byte `tag` in place: on success it holds the
// plaintext, on failure only zero bytes. Errors: "cipher setup" when the key or nonce cannot be
// used, "authentication" otherwise.
base::Status aesGcmOpenInPlace(std::string_view key, std::string_view nonce, std::string_view aad, std::string& data,
                               std::string_view tag);
inline constexpr char kCipherSetupError[] = "cipher setup";

}  // namespace subscription_v2::crypto
