// sha256: the digest a backup keeps of each section's bytes, so that a file
// changed after the backup is refused before anything goes on the line.
// The digest is libmd's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Lower-case hexadecimal SHA-256 of n bytes (64 characters).
std::string Sha256Hex(const uint8_t* bytes, size_t n);
