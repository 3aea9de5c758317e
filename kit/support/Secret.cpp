/*
 * Skips null or empty buffers and zeroes the rest with explicit_bzero.
 */
#include <kit/support/Secret.h>

#include <string.h>

void WipeBytes(void* data, size_t size)
{
    if (data != nullptr && size > 0)
        explicit_bzero(data, size);
}
