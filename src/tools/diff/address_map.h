// The address map of a KTDIFX10 patch with mapped source fields (patch/x86_code.h,
// X86AddressMap): where the code and data of the old version of a program went in the new one,
// read off a patch between the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "patch/x86_code.h"

class DiffPatch;

// The map that a patch between the two files (plain, compact or rewritten: only its triples are
// read) shows: every stretch of at least a few dozen bytes that the patch forms from the old
// file moved from its old address to its new one. File offsets become addresses by the loadable
// segments of each file (PT_LOAD, checked against the file's size); a file without them gives
// an empty map. Neighbouring stretches that moved alike are one entry; the entries ascend.
// Memory: a few words per triple of the patch.
void BuildX86AddressMap(const unsigned char* old_data, size_t old_size,
                        const unsigned char* new_data, size_t new_size, const DiffPatch& patch,
                        std::vector<X86AddressShift>* map);
