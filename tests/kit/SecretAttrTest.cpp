// BNode's path for an attribute that holds a secret: it reads what ReadAttr
// reads, and no heap block it gives back holds the value (FreedBlockWatch,
// compiled into this program alone, looks into each).
#include <kit/storage/BFile.h>
#include <kit/storage/BNode.h>
#include <kit/support/Secret.h>

#include <tests/support/TempDir.h>
#include <tests/support/watch/FreedBlockWatch.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <sys/xattr.h>

namespace {

// At 46 characters this is too long for a std::string's inline buffer, so a string copy of it sits
// in a heap block of its own.
const std::string kPassword = "pw-attr-Zq81-a-password-past-the-inline-buffer";

} // namespace

// The watch itself: a freed copy of the pattern is seen, a wiped one is not.
TEST(SecretAttrTest, TheWatchSeesAFreedCopyAndNotAWipedOne)
{
    freed_block_watch::Arm(kPassword);
    {
        // Two blocks are freed at the closing brace, the string object and its character buffer.
        // Only the buffer holds the text, hence the count of 1.
        auto copy = std::make_unique<std::string>(kPassword);
    }
    EXPECT_EQ(freed_block_watch::Disarm(), 1u);

    freed_block_watch::Arm(kPassword);
    {
        auto copy = std::make_unique<std::string>(kPassword);
        WipeSecret(*copy);
    }
    EXPECT_EQ(freed_block_watch::Disarm(), 0u);
}

TEST(SecretAttrTest, ReadSecretAttrReadsWhatReadAttrReadsAndLeavesNoCopyBehind)
{
    TempDir dir("vx-secret-attr-");
    const std::string path = dir.Write("acct", "");
    // Stored by the system call, so that the value both readers are measured against doesn't
    // depend on BNode's own writing.
    if (setxattr(path.c_str(), "user.password", kPassword.data(), kPassword.size(), 0) != 0)
        GTEST_SKIP() << "the temporary directory's file system has no user xattrs";

    struct Case {
        const char* name;
        const char* attribute;
        off_t offset;
        size_t length;
        ssize_t expected;
    };
    // The value has 46 bytes: asking for 255 gives 46, 5 from offset 3 gives 5, and offset 200
    // lies past the end and gives 0. A missing attribute gives the negated status, which can't be
    // mistaken for a byte count.
    const Case cases[] = {
        {"the whole value", "password", 0, 255, static_cast<ssize_t>(kPassword.size())},
        {"a window", "password", 3, 5, 5},
        {"from past the end", "password", 200, 8, 0},
        {"a missing attribute", "none", 0, 255, -B_ENTRY_NOT_FOUND},
    };
    BNode byPath(path.c_str());
    BFile open(path.c_str(), B_READ_ONLY);
    ASSERT_EQ(byPath.InitCheck(), B_OK);
    ASSERT_EQ(open.InitCheck(), B_OK);
    // The casts give both pointers one type, which the braced list needs for its element type to
    // be deduced.
    for (const BNode* node : {static_cast<const BNode*>(&byPath), static_cast<const BNode*>(&open)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (node == &byPath ? ", by path" : ", through the open file"));
            char ordinary[256] = {};
            ASSERT_EQ(node->ReadAttr(c.attribute, B_STRING_TYPE, c.offset, ordinary, c.length), c.expected);

            char secret[256] = {};
            // The pattern is 16 characters from the middle, "81-a-password-pa", so a block with
            // only part of the password still counts if it includes them. Arming comes after the
            // ordinary read, whose own copies must not be counted.
            freed_block_watch::Arm(std::string_view(kPassword).substr(10, 16));
            const ssize_t got = node->ReadSecretAttr(c.attribute, B_STRING_TYPE, c.offset, secret, c.length);
            EXPECT_EQ(freed_block_watch::Disarm(), 0u) << "a heap block given back held the password";
            EXPECT_EQ(got, c.expected);
            // Compares all 256 bytes, so anything written beyond the value shows up as well. The
            // strings built here are copies too, which is why the watch is disarmed first.
            EXPECT_EQ(std::string(secret, sizeof secret), std::string(ordinary, sizeof ordinary));
            WipeBytes(secret, sizeof secret);
            WipeBytes(ordinary, sizeof ordinary);
        }
    }
}
