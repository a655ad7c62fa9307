/*
 * Hashes a byte range in one pass with libmd and spells the digest as 64 lowercase hex digits,
 * high nibble first.
 */
#include "eep/sha256.h"

#include <sha2.h>  // libmd

std::string Sha256Hex(const uint8_t* bytes, size_t n) {
  SHA2_CTX context;
  SHA256Init(&context);
  SHA256Update(&context, bytes, n);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256Final(digest, &context);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const uint8_t b : digest) {
    hex += digits[b >> 4];
    hex += digits[b & 0x0F];
  }
  return hex;
}
