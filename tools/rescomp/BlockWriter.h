// BlockWriter: lays resources out in the block format of BResources.h and
// attaches a block to the end of an executable.
#pragma once

#include <kit/support/SupportDefs.h>
#include <tools/rescomp/ResourceDefinition.h>

#include <string>
#include <vector>

class BlockWriter {
public:
    // The block with its trailer, resources in the given order, names first
    // and then data. B_OK, or B_BAD_VALUE when the resources break a rule of
    // the format (size caps, a NUL in a name, a repeated type and id or type
    // and name); the reader accepts whatever this returns with B_OK.
    static status_t Build(const std::vector<ResourceItem>& items, std::string* block);

    // Replaces any block at the end of the file at `path` by `block` (a
    // block with its trailer, as Build makes it). B_OK, B_BAD_VALUE when
    // `block` is not a valid block, B_BAD_DATA when the file ends in a
    // damaged block, or the errno of the failing file operation.
    static status_t Attach(const std::string& block, const char* path);
};
