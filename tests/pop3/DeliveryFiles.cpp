/*
 * Stateless helpers over TempDir and HeaderDigest, callable in any order.
 */
#include <tests/pop3/DeliveryFiles.h>

#include <mailservice/delivery/HeaderDigest.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <cstring>

namespace delivery_files {

std::vector<std::string> Names(const std::string& dir)
{
    int error = 0;
    std::vector<std::string> names = TempDir::Names(dir, &error);
    // Non-fatal, since ASSERT_* cannot be used in a function returning a value; the caller still
    // runs on.
    if (error != 0)
        ADD_FAILURE() << "cannot read " << dir << ": " << std::strerror(error);
    return names;
}

std::string DigestOf(const std::string& text)
{
    HeaderDigest digest;
    // Takes the whole message, body included, in one piece.
    digest.Feed(text.data(), text.size());
    return digest.Hex();
}

} // namespace delivery_files
