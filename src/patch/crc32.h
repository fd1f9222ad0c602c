// CRC-32/BZIP2, the checksum of the file a patch was made for: polynomial 0x04C11DB7, most
// significant bit first, initial value and final XOR 0xFFFFFFFF. 0xFC891918 over "123456789",
// 0 over no bytes.
//
// Two ways compute it with the same result: a table taking eight bytes a step, on any processor,
// and on x86-64 processors with carry-less multiplication (PCLMULQDQ) a folding of 64 bytes a
// step, several times faster. UpdateCrc32 picks the faster one the processor has.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t ComputeCrc32(const void* data, uint32_t count);
// The same checksum taken in pieces: start with `crc` 0 and pass each result on with the next
// piece; the last result is the checksum of all the pieces together, however they were split.
uint32_t UpdateCrc32(uint32_t crc, const void* data, size_t count);

// The two ways on their own, for the tests and the benchmarks; each has UpdateCrc32's contract.
// The table, on any processor.
uint32_t UpdateCrc32Table(uint32_t crc, const void* data, size_t count);
// Whether this processor can fold (x86-64 with PCLMULQDQ and SSE4.1).
bool Crc32FoldingAvailable();
// Folding where Crc32FoldingAvailable(), the table otherwise.
uint32_t UpdateCrc32Folding(uint32_t crc, const void* data, size_t count);
