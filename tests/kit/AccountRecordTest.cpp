// AccountRecord: the holder of the service's account record leaves no byte
// of it behind, whichever way the holding ends.
//
// The holders live in storage the test owns and which outlives them
// (placement, or a vector whose memory comes from the test's own buffer), so
// the storage can still be read, as unsigned char, once a holder has been
// destroyed or has let go of its record.

#include <kit/mail/MailKit.h>
#include <kit/mailwire/AccountRecord.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tests/support/PopAccount.h>

namespace {

mail_pop_account Record(const std::string& user, const std::string& password)
{
    mail_pop_account a = PopAccount(user, password, "pop.example.invalid:995");
    std::strcpy(a.real_name, "Real Name");
    std::strcpy(a.reply_to, "reply@example.invalid");
    a.days = 7;
    a.interval = 900;
    a.port = 995;
    a.auth_method = 3;
    return a;
}

size_t Occurrences(const unsigned char* bytes, size_t size, const std::string& text)
{
    const std::string all(reinterpret_cast<const char*>(bytes), size);
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        count++;
    return count;
}

bool AllZero(const unsigned char* bytes, size_t size)
{
    for (size_t i = 0; i < size; i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

// Storage of the test's own for one holder.
struct Slot {
    alignas(AccountRecord) unsigned char bytes[sizeof(AccountRecord)];

    AccountRecord* Place(const mail_pop_account& record) { return new (bytes) AccountRecord(record); }
    bool Is(const mail_pop_account& record) const { return std::memcmp(bytes, &record, sizeof record) == 0; }
    bool Zero() const { return AllZero(bytes, sizeof bytes); }
};

TEST(AccountRecordTest, HoldsTheRecordAsItIsAndGivesItsAddress)
{
    const mail_pop_account given = Record("alice", "alice-secret");
    Slot slot;
    AccountRecord* held = slot.Place(given);
    EXPECT_EQ(static_cast<void*>(held->get()), static_cast<void*>(slot.bytes));
    EXPECT_TRUE(slot.Is(given));
    EXPECT_STREQ((*held)->pop_password, "alice-secret");
    held->~AccountRecord();

    AccountRecord empty;
    EXPECT_TRUE(AllZero(reinterpret_cast<const unsigned char*>(empty.get()), sizeof(mail_pop_account)));
}

// Each way a holder lets go of its record, and what each of two holders
// then holds: nullptr for a record of zeros.
TEST(AccountRecordTest, WipesTheRecordItLetsGoOf)
{
    const mail_pop_account alice = Record("alice", "alice-secret");
    const mail_pop_account bob = Record("bob", "bob-secret");
    struct Case {
        const char* name;
        // Ends the holding of `held` (alice's record) in some way; `other`
        // holds bob's record.
        std::function<void(AccountRecord* held, AccountRecord* other)> let_go;
        bool held_destroyed;
        const mail_pop_account* held_after;
        const mail_pop_account* other_after;
    };
    const Case cases[] = {
        {"destroyed", [](AccountRecord* held, AccountRecord*) { held->~AccountRecord(); }, true, nullptr, &bob},
        {"reset", [](AccountRecord* held, AccountRecord*) { held->Reset(); }, false, nullptr, &bob},
        {"moved from, into a new holder",
         [](AccountRecord* held, AccountRecord* other) {
             other->~AccountRecord();
             new (other) AccountRecord(std::move(*held));
         },
         false, nullptr, &alice},
        {"moved from, by assignment", [](AccountRecord* held, AccountRecord* other) { *other = std::move(*held); },
         false, nullptr, &alice},
        {"given a copy of another record", [](AccountRecord* held, AccountRecord* other) { *held = **other; }, false,
         &bob, &bob},
        {"moved over by another holder", [](AccountRecord* held, AccountRecord* other) { *held = std::move(*other); },
         false, &bob, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slot slot, other_slot;
        AccountRecord* held = slot.Place(alice);
        AccountRecord* other = other_slot.Place(bob);

        c.let_go(held, other);

        if (c.held_after != nullptr)
            EXPECT_TRUE(slot.Is(*c.held_after)) << "the holder does not hold the record it was given";
        else
            EXPECT_TRUE(slot.Zero()) << "the holder left bytes of its record behind";
        EXPECT_EQ(Occurrences(slot.bytes, sizeof slot.bytes, "alice-secret"), 0u);
        if (c.other_after != nullptr)
            EXPECT_TRUE(other_slot.Is(*c.other_after)) << "the other holder does not hold the record it was given";
        else
            EXPECT_TRUE(other_slot.Zero()) << "the other holder left bytes of its record behind";

        if (!c.held_destroyed)
            held->~AccountRecord();
        other->~AccountRecord();
        EXPECT_TRUE(slot.Zero());
        EXPECT_TRUE(other_slot.Zero());
    }
}

// A list of records that grows (the service's account list) moves them into
// a larger buffer each time: the buffers it gave up keep no password, and
// once the list goes no buffer does.
TEST(AccountRecordTest, AGrowingListLeavesNoCopyInTheBuffersItGaveUp)
{
    constexpr size_t kRecords = 9; // buffers of 1, 2, 4, 8 and 16 records
    alignas(std::max_align_t) unsigned char buffer[40 * sizeof(AccountRecord)];
    std::memset(buffer, 0, sizeof buffer);
    {
        // Memory is taken from the buffer in turn and never handed back, so
        // every buffer the list gives up is still there to be read.
        std::pmr::monotonic_buffer_resource memory(buffer, sizeof buffer, std::pmr::null_memory_resource());
        std::pmr::vector<AccountRecord> list(&memory);
        for (size_t i = 0; i < kRecords; i++)
            list.emplace_back(Record("user" + std::to_string(i), "secret-" + std::to_string(i) + "-x"));
        ASSERT_GT(list.capacity(), kRecords);
        for (size_t i = 0; i < kRecords; i++)
            EXPECT_EQ(Occurrences(buffer, sizeof buffer, "secret-" + std::to_string(i) + "-x"), 1u)
                << "record " << i << " is held once, in the list's buffer of now";
    }
    for (size_t i = 0; i < kRecords; i++)
        EXPECT_EQ(Occurrences(buffer, sizeof buffer, "secret-" + std::to_string(i) + "-x"), 0u)
            << "record " << i << " stayed behind the list";
}

} // namespace
