// sha256: the one place a digest is computed (libmd's SHA-256): the one a
// backup keeps of each section's bytes, so that a file changed after the
// backup is refused before anything goes on the line, and the one a journal
// record keeps of its bytes (JournalDigest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Lower-case hexadecimal SHA-256 of n bytes (64 characters).
std::string Sha256Hex(const uint8_t* bytes, size_t n);
