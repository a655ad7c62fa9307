#include "ops/sha256.h"

#include <sha2.h>  // libmd

std::string Sha256Hex(const uint8_t* bytes, size_t n) {
  char hex[SHA256_DIGEST_STRING_LENGTH];
  SHA256Data(bytes, n, hex);  // lower-case hex, NUL-terminated
  return hex;
}
