// The compact UIDL set under the ledger: many entries, erasing and adding
// again, stable references, and what it refuses.
#include <mailservice/delivery/UidlSet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Uidl(size_t i)
{
    return "uid-" + std::to_string(i * 7919) + "-" + std::string(i % 50, 'x');
}

} // namespace

TEST(UidlSet, ManyEntriesKeepTheirReferencesThroughGrowthAndErasing)
{
    constexpr size_t kCount = 200000; // several blocks and table growths
    UidlSet set;
    std::vector<UidlSet::Ref> refs;
    for (size_t i = 0; i < kCount; ++i) {
        auto [ref, added] = set.Insert(Uidl(i));
        ASSERT_TRUE(added) << i;
        ASSERT_NE(ref, UidlSet::kNone);
        set.SetFlags(ref, static_cast<uint8_t>(i & 0x7f));
        refs.push_back(ref);
    }
    EXPECT_EQ(set.size(), kCount);
    for (size_t i = 0; i < kCount; i += 997) {
        EXPECT_EQ(set.Find(Uidl(i)), refs[i]);
        EXPECT_EQ(set.At(refs[i]), Uidl(i));
        EXPECT_EQ(set.Flags(refs[i]), i & 0x7f);
        auto again = set.Insert(Uidl(i));
        EXPECT_EQ(again.first, refs[i]);
        EXPECT_FALSE(again.second);
    }
    EXPECT_EQ(set.Find("uid-not-there"), UidlSet::kNone);

    // Erase every other one; the rest are found, in order, unchanged.
    for (size_t i = 0; i < kCount; i += 2)
        set.Erase(refs[i]);
    EXPECT_EQ(set.size(), kCount / 2);
    std::vector<UidlSet::Ref> seen;
    set.ForEach([&](UidlSet::Ref ref) { seen.push_back(ref); });
    ASSERT_EQ(seen.size(), kCount / 2);
    for (size_t k = 0; k < seen.size(); ++k)
        ASSERT_EQ(seen[k], refs[2 * k + 1]);
    for (size_t i = 0; i < kCount; i += 1001) {
        EXPECT_EQ(set.Find(Uidl(i)), i % 2 ? refs[i] : UidlSet::kNone) << i;
    }
    // Erased ones come back as new entries.
    auto back = set.Insert(Uidl(0));
    EXPECT_TRUE(back.second);
    EXPECT_EQ(set.Find(Uidl(0)), back.first);
    EXPECT_EQ(set.Flags(back.first), 0);
    EXPECT_EQ(set.size(), kCount / 2 + 1);

    set.Clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(set.Find(Uidl(1)), UidlSet::kNone);
}

TEST(UidlSet, RefusesWhatItCannotHold)
{
    UidlSet set;
    EXPECT_EQ(set.Insert("").first, UidlSet::kNone);
    EXPECT_EQ(set.Insert(std::string(UidlSet::kMaxLength + 1, 'a')).first, UidlSet::kNone);
    auto longest = set.Insert(std::string(UidlSet::kMaxLength, 'a'));
    ASSERT_NE(longest.first, UidlSet::kNone);
    EXPECT_EQ(set.At(longest.first).size(), UidlSet::kMaxLength);
    EXPECT_EQ(set.size(), 1u);
}

// UIDLs are compared byte for byte: "abc" and "ABC" name two messages.
TEST(UidlSet, UidlsThatDifferOnlyInCaseAreTwoEntries)
{
    UidlSet set;
    auto lower = set.Insert("abc");
    auto upper = set.Insert("ABC");
    ASSERT_TRUE(lower.second);
    ASSERT_TRUE(upper.second);
    EXPECT_NE(lower.first, upper.first);
    EXPECT_EQ(set.Find("ABC"), upper.first);
    EXPECT_EQ(set.Find("Abc"), UidlSet::kNone);
    set.Erase(lower.first);
    EXPECT_EQ(set.Find("abc"), UidlSet::kNone);
    EXPECT_EQ(set.Find("ABC"), upper.first);
    EXPECT_EQ(set.size(), 1u);
}
