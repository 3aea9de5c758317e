// The frame format shared by the five calls and vexamund-maild.
#include <kit/mailwire/MailWire.h>

#include <gtest/gtest.h>

#include <cstring>
#include <tests/support/PopAccount.h>

using namespace mailwire;

namespace {

// An account with its text and integer fields filled. The negative days and the four different
// bytes of auth_method make a lost sign or a swapped byte order visible.
mail_pop_account Account(const char* user, const char* password, const char* host)
{
    mail_pop_account a = PopAccount(user, password, host);
    std::strcpy(a.real_name, "Real Name");
    std::strcpy(a.reply_to, "reply@example.invalid");
    a.days = -7;
    a.interval = 900;
    a.port = 995;
    a.auth_method = 0x01020304;
    return a;
}

uint32_t U32(const std::vector<uint8_t>& f, size_t at)
{
    // Built from single bytes, so the result does not depend on the host's byte order. The top
    // byte is cast first: promoted to int, a value of 0x80 or more shifted by 24 would not fit.
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

} // namespace

// Pins the header byte by byte: magic at 0, 16-bit version at 4, 16-bit op at 6, 32-bit payload
// length at 8. The payload starts at 12.
TEST(MailWire, HeaderIsLittleEndianWithMagicVersionOpAndLength)
{
    Request r;
    r.op = kGet;
    r.index = 0x11223344;
    std::vector<uint8_t> f = EncodeRequest(r);
    ASSERT_EQ(f.size(), kHeaderSize + 4);
    EXPECT_EQ(std::memcmp(f.data(), "VXMF", 4), 0);
    EXPECT_EQ(f[4], 1);
    EXPECT_EQ(f[5], 0);
    EXPECT_EQ(f[6], kGet);
    EXPECT_EQ(f[7], 0);
    EXPECT_EQ(U32(f, 8), 4u);
    EXPECT_EQ(U32(f, 12), 0x11223344u);
}

// The encoded text fields are looked up at the struct's own offsets, so moving a member of
// mail_pop_account changes the wire format too.
TEST(MailWire, AccountTravelsInTheRecordLayout)
{
    mail_pop_account a = Account("user", "secret", "pop.example.invalid:995");
    uint8_t bytes[kAccountSize];
    EncodeAccount(a, bytes);
    EXPECT_STREQ(reinterpret_cast<char*>(bytes + offsetof(mail_pop_account, pop_host)), "pop.example.invalid:995");
    EXPECT_STREQ(reinterpret_cast<char*>(bytes + offsetof(mail_pop_account, reply_to)), "reply@example.invalid");
    const uint8_t* ints = bytes + offsetof(mail_pop_account, days);
    // auth_method is the fourth 32-bit integer, 12 bytes after days: 0x01020304 goes out as 4, 3,
    // 2, 1. On the next line -7 is 0xfffffff9, so its low byte f9 comes first.
    EXPECT_EQ(std::vector<uint8_t>(ints + 12, ints + 16), (std::vector<uint8_t> {4, 3, 2, 1}));
    EXPECT_EQ(std::vector<uint8_t>(ints, ints + 4), (std::vector<uint8_t> {0xf9, 0xff, 0xff, 0xff}));
}

TEST(MailWire, RequestsRoundTrip)
{
    for (uint16_t op : {kCount, kGet, kSet, kCheck, kSend}) {
        Request in;
        in.op = op;
        // Only get and set are given an index, and set's is negative to show that the sign
        // survives. For the other ops the index keeps its initial value on both sides.
        if (op == kGet || op == kSet)
            in.index = op == kGet ? 3 : -2;
        if (op == kSet) {
            in.save = true;
            in.account = Account("u", "p", "h");
        }
        std::vector<uint8_t> f = EncodeRequest(in);
        Request out;
        ASSERT_EQ(DecodeRequest(f.data(), f.size(), &out), WireError::kNone) << "op " << op;
        EXPECT_EQ(out.op, op);
        EXPECT_EQ(out.index, in.index);
        EXPECT_EQ(out.save, in.save);
        EXPECT_EQ(std::memcmp(&out.account, &in.account, sizeof in.account), 0);
    }
}

TEST(MailWire, RepliesRoundTrip)
{
    struct Case {
        uint16_t op;
        int32_t status;
        int32_t count;
        bool account;
        size_t length;
    };
    // The last column is the payload length: 4 bytes of status, plus 4 for a count or 400 for an
    // account. A failed get carries the status alone, while a failed check still carries its
    // count. The status with its top bit set must come back as the same negative number.
    const Case cases[] = {
        {kCount, 0, 5, false, 8},
        {kGet, 0, 0, true, 404},
        {kGet, 22, 0, false, 4},
        {kSet, 28, 0, false, 4},
        {kCheck, static_cast<int32_t>(0x80008002), 3, false, 8},
        {kSend, 0, 0, false, 4},
    };
    for (const Case& c : cases) {
        Reply in;
        in.op = c.op;
        in.status = c.status;
        in.count = c.count;
        if (c.account)
            in.account = Account("user", "pw", "host");
        std::vector<uint8_t> f = EncodeReply(in);
        EXPECT_EQ(f.size(), kHeaderSize + c.length) << "op " << c.op;
        Reply out;
        ASSERT_EQ(DecodeReply(f.data(), f.size(), &out), WireError::kNone) << "op " << c.op;
        EXPECT_EQ(out.op, c.op);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.count, c.count);
        EXPECT_EQ(std::memcmp(&out.account, &in.account, sizeof in.account), 0);
    }
}

TEST(MailWire, MalformedRequestsAreRefused)
{
    Request set;
    set.op = kSet;
    set.account = Account("u", "p", "h");
    const std::vector<uint8_t> good = EncodeRequest(set);
    // A set payload is a 4-byte index, a 1-byte save flag and then the account, 405 bytes in all.
    const size_t account_at = kHeaderSize + 5;

    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        WireError expected;
    };
    std::vector<Case> cases;
    // Each case is the good frame with one change, so the error expected can come only from that
    // change.
    auto with = [&](const char* name, WireError e, auto change) {
        std::vector<uint8_t> f = good;
        change(f);
        cases.push_back({name, f, e});
    };
    with("wrong magic", WireError::kBadMagic, [](auto& f) { f[0] = 'X'; });
    with("version 2", WireError::kBadVersion, [](auto& f) { f[4] = 2; });
    with("unknown op", WireError::kUnknownOp, [](auto& f) { f[6] = 9; });
    // The high byte 0x80 in the op field marks a reply, which the request decoder must not take.
    with("a reply op", WireError::kUnknownOp, [](auto& f) { f[7] = 0x80; });
    // Byte 10 counts units of 65536, so the declared length goes from 405 to 65941.
    with("oversize length", WireError::kTooLong, [](auto& f) { f[10] = 1; });
    // Declares 4 bytes, the length of a get, while 405 still follow. The expected error shows that
    // the length is held against the op before surplus bytes are considered.
    with("length of another op", WireError::kBadLength, [](auto& f) {
        f[8] = 4;
        f[9] = 0;
    });
    with("truncated", WireError::kShort, [](auto& f) { f.resize(f.size() - 1); });
    with("trailing byte", WireError::kTrailing, [](auto& f) { f.push_back(0); });
    with("header only", WireError::kShort, [](auto& f) { f.resize(kHeaderSize); });
    with("half a header", WireError::kShort, [](auto& f) { f.resize(6); });
    with("save flag 2", WireError::kBadFlag, [](auto& f) { f[kHeaderSize + 4] = 2; });
    // Offset and size of the five text fields, which lie back to back over the first 384 bytes of
    // the account. Filling one completely leaves no room for its NUL.
    const size_t fields[][2] = {{0, 32}, {32, 32}, {64, 64}, {128, 128}, {256, 128}};
    for (const auto& field : fields) {
        with("unterminated text field", WireError::kUnterminated,
             [&](auto& f) { std::memset(&f[account_at + field[0]], 'A', field[1]); });
    }

    for (const Case& c : cases) {
        Request out;
        // A marker value: a refused frame must leave the caller's output as it was.
        out.index = 12345;
        EXPECT_EQ(DecodeRequest(c.frame.data(), c.frame.size(), &out), c.expected) << c.name;
        EXPECT_EQ(out.index, 12345) << c.name << ": refused frame wrote its output";
    }
}

TEST(MailWire, ReplyLengthMustMatchItsStatus)
{
    Reply get;
    get.op = kGet;
    get.account = Account("u", "p", "h");
    std::vector<uint8_t> f = EncodeReply(get);
    // Changes the low byte of the status from 0 to 1. The frame still has a successful get's 404
    // bytes, where a failure has only 4.
    f[kHeaderSize] = 1; // a failure status, yet an account follows
    Reply out;
    EXPECT_EQ(DecodeReply(f.data(), f.size(), &out), WireError::kBadLength);

    Reply count;
    count.op = kCount;
    f = EncodeReply(count);
    f[7] = 0; // a request op in a reply
    EXPECT_EQ(DecodeReply(f.data(), f.size(), &out), WireError::kUnknownOp);
}

TEST(MailWire, BytesAfterATextFieldsNulAreDropped)
{
    mail_pop_account a = Account("user", "old-long-password", "host");
    // The 18 bytes are "new", a NUL, "long-password" and the literal's closing NUL, exactly
    // covering the old password.
    std::memcpy(a.pop_password, "new\0long-password", 18); // stale tail after the NUL
    uint8_t bytes[kAccountSize];
    // Copied raw instead of through EncodeAccount, so the stale tail is sure to reach the decoder.
    std::memcpy(bytes, &a, sizeof a);
    mail_pop_account out;
    ASSERT_EQ(DecodeAccount(bytes, &out), WireError::kNone);
    EXPECT_STREQ(out.pop_password, "new");
    // Starts at 4, as EXPECT_STREQ has already covered the NUL at index 3. The rest must be zero,
    // or parts of an old password would travel on with the account.
    for (size_t i = 4; i < sizeof out.pop_password; ++i)
        EXPECT_EQ(out.pop_password[i], 0) << i;
}

// Mutated frames (flipped bytes, cut or stretched, lengths rewritten) never
// crash the decoders, and whatever they accept encodes back to a frame of
// the same size that decodes to the same request or reply.
TEST(MailWire, MutatedFramesAreRefusedOrReencodeConsistently)
{
    // One request and one reply for each op, ten frames in all.
    std::vector<std::vector<uint8_t>> seeds;
    for (uint16_t op : {kCount, kGet, kSet, kCheck, kSend}) {
        Request q;
        q.op = op;
        q.account = Account("user", "pw", "host");
        seeds.push_back(EncodeRequest(q));
        Reply r;
        r.op = op;
        r.account = *q.account;
        seeds.push_back(EncodeReply(r));
    }
    uint32_t state = 12345;
    // A linear congruential generator with a fixed start, so a failing round can be repeated. The
    // low 8 bits are shifted out because they repeat after short periods.
    auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 8; };
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> f = seeds[next() % seeds.size()];
        switch (next() % 4) {
        case 0:
            for (int k = 0; k < 3; ++k)
                f[next() % f.size()] ^= static_cast<uint8_t>(1 << (next() % 8));
            break;
        // The size + 1 lets the cut go from an empty frame up to the whole frame unchanged.
        case 1: f.resize(next() % (f.size() + 1)); break;
        case 2: f.resize(f.size() + next() % 16, static_cast<uint8_t>(next())); break;
        case 3:
            if (f.size() >= kHeaderSize)
                f[8 + next() % 4] = static_cast<uint8_t>(next());
            break;
        }
        Request q;
        // Each mutated frame goes to both decoders, whichever kind of seed it came from.
        if (DecodeRequest(f.data(), f.size(), &q) == WireError::kNone) {
            std::vector<uint8_t> again = EncodeRequest(q);
            // Only the size is compared with the mutated frame: bytes after a text field's NUL are
            // dropped in decoding, so the contents may rightly differ. The second decode then
            // checks that the meaning is kept.
            ASSERT_EQ(again.size(), f.size()) << "round " << round;
            Request q2;
            ASSERT_EQ(DecodeRequest(again.data(), again.size(), &q2), WireError::kNone);
            EXPECT_TRUE(q2.op == q.op && q2.index == q.index && q2.save == q.save &&
                        std::memcmp(&q2.account, &q.account, sizeof q.account) == 0)
                << "round " << round;
        }
        Reply r;
        if (DecodeReply(f.data(), f.size(), &r) == WireError::kNone) {
            std::vector<uint8_t> again = EncodeReply(r);
            ASSERT_EQ(again.size(), f.size()) << "round " << round;
            Reply r2;
            ASSERT_EQ(DecodeReply(again.data(), again.size(), &r2), WireError::kNone);
            EXPECT_TRUE(r2.op == r.op && r2.status == r.status && r2.count == r.count &&
                        std::memcmp(&r2.account, &r.account, sizeof r.account) == 0)
                << "round " << round;
        }
    }
}
