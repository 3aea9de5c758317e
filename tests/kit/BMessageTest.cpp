/*
 * Exercises a message as a typed container and as a flat byte buffer. One sample message feeds the
 * lookup, copy and round-trip tests, while a small hand-written encoder produces buffers with one
 * chosen defect for the rejection tests. Unflattening is held to an all-or-nothing rule: it either
 * restores the whole message or returns B_BAD_DATA and leaves the target empty. The last test
 * applies the same rule to random byte changes.
 */
#include <kit/app/BMessage.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The kinds of message the history window is sent: mixed types, several
// values in one field.
BMessage SampleMessage()
{
    BMessage message('wrnM');
    EXPECT_EQ(message.AddString("message", "Wrong password for u@h"), B_OK);
    EXPECT_EQ(message.AddInt32("line", 5), B_OK);
    EXPECT_EQ(message.AddString("host", "h1"), B_OK);
    entry_ref ref("/home/user", "a.txt");
    EXPECT_EQ(message.AddRef("refs", &ref), B_OK);
    EXPECT_EQ(message.AddInt32("count", -3), B_OK);
    EXPECT_EQ(message.AddString("user", "u1"), B_OK);
    const float ratio = 0.5f;
    EXPECT_EQ(message.AddData("ratio", B_FLOAT_TYPE, &ratio, sizeof ratio), B_OK);
    // Joins the existing host field, which keeps its third place in the field order, so the sample
    // has seven fields but eight values.
    EXPECT_EQ(message.AddString("host", "h2"), B_OK); // second value, same field
    return message;
}

void PutU32(std::string* out, uint32 value)
{
    // Writes the low byte first whatever the machine's own byte order: 0x0102 becomes 02 01 00 00.
    for (int i = 0; i < 4; i++)
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A flattened message built by hand, for damaged variants.
struct RawField {
    uint32 type;
    std::string name;
    std::vector<std::string> values;
    // A negative override means that the true size is written. The type is int64 so that the full
    // uint32 range, up to 0xFFFFFFFF, can still be forced without colliding with the -1 marker.
    int64 countOverride = -1;
    int64 nameLengthOverride = -1;
};

// Lays out a 16-byte header (magic, version, what, field count), then per field its type, name
// length, name, value count and the values, each behind its own length. Overrides change only the
// number written, never the bytes that follow, so a count or length can contradict the content.
std::string Build(const std::vector<RawField>& fields, int64 fieldCountOverride = -1, uint32 version = 1)
{
    std::string out = "VXMF";
    PutU32(&out, version);
    PutU32(&out, 'test');
    PutU32(&out,
           fieldCountOverride >= 0 ? static_cast<uint32>(fieldCountOverride) : static_cast<uint32>(fields.size()));
    for (const RawField& field : fields) {
        PutU32(&out, field.type);
        PutU32(&out, field.nameLengthOverride >= 0 ? static_cast<uint32>(field.nameLengthOverride)
                                                   : static_cast<uint32>(field.name.size()));
        out += field.name;
        PutU32(&out, field.countOverride >= 0 ? static_cast<uint32>(field.countOverride)
                                              : static_cast<uint32>(field.values.size()));
        for (const std::string& value : field.values) {
            PutU32(&out, static_cast<uint32>(value.size()));
            out += value;
        }
    }
    return out;
}

std::string Str(const char* text)
{
    // The terminator is part of a flattened string, so "hello" gives 6 bytes. As strlen stops at
    // the first NUL, values with one inside must be built with an explicit length instead.
    return std::string(text, strlen(text) + 1);
}

void ExpectRejected(const std::string& bytes, const std::string& label)
{
    // The target starts with a field and a nonzero what, so the checks below prove that a refused
    // buffer clears old content rather than merely adding nothing.
    BMessage message('keep');
    ASSERT_EQ(message.AddString("stale", "x"), B_OK);
    EXPECT_EQ(message.Unflatten(bytes.data(), static_cast<ssize_t>(bytes.size())), B_BAD_DATA) << label;
    EXPECT_TRUE(message.IsEmpty()) << label;
    EXPECT_EQ(message.what, 0u) << label;
}

} // namespace

TEST(BMessage, WalksFieldsByTypeAndIndexInFieldOrder)
{
    BMessage message = SampleMessage();
    struct Expect {
        type_code type;
        std::vector<std::string> names;
    };
    // Names are expected in the order in which each field was first added; host appears once
    // although it holds two values.
    const std::vector<Expect> walks = {
        {B_STRING_TYPE, {"message", "host", "user"}},
        {B_INT32_TYPE, {"line", "count"}},
        {B_REF_TYPE, {"refs"}},
        {B_ANY_TYPE, {"message", "line", "host", "refs", "count", "user", "ratio"}},
    };
    for (const Expect& walk : walks) {
        std::vector<std::string> names;
        const char* name = nullptr;
        type_code type = 0;
        // The index counts only fields of the requested type, so for B_INT32_TYPE index 1 is
        // count, although that is the fifth field overall. The first status other than B_OK ends
        // the walk.
        for (int32 i = 0; message.GetInfo(walk.type, i, &name, &type) == B_OK; i++) {
            names.push_back(name);
            if (walk.type != B_ANY_TYPE) {
                EXPECT_EQ(type, walk.type);
            }
        }
        EXPECT_EQ(names, walk.names);
        EXPECT_EQ(message.GetInfo(walk.type, static_cast<int32>(walk.names.size()), &name, &type), B_BAD_INDEX);
        EXPECT_EQ(message.CountNames(walk.type), static_cast<int32>(walk.names.size()));
    }
    // A type with no field at all gives B_BAD_TYPE, whereas a type that is present but asked for a
    // wrong index gives B_BAD_INDEX. The output pointers may be null.
    EXPECT_EQ(message.GetInfo(B_DOUBLE_TYPE, 0, nullptr, nullptr), B_BAD_TYPE);
    EXPECT_EQ(message.GetInfo(B_STRING_TYPE, -1, nullptr, nullptr), B_BAD_INDEX);

    type_code type = 0;
    int32 count = 0;
    // Index 6 is the last of the seven fields, the float ratio.
    EXPECT_EQ(message.GetInfo(B_ANY_TYPE, 6, nullptr, &type, &count), B_OK);
    EXPECT_EQ(type, B_FLOAT_TYPE);
    EXPECT_EQ(message.GetInfo("host", &type, &count), B_OK);
    EXPECT_EQ(type, B_STRING_TYPE);
    EXPECT_EQ(count, 2);
}

TEST(BMessage, FindsTypedValuesAndRefusesMismatches)
{
    BMessage message = SampleMessage();
    const char* text = nullptr;
    ASSERT_EQ(message.FindString("host", &text), B_OK);
    EXPECT_STREQ(text, "h1");
    ASSERT_EQ(message.FindString("host", 1, &text), B_OK);
    EXPECT_STREQ(text, "h2");
    // Three failures stay distinct: index 2 is past the two host values, line exists with another
    // type, and absent does not exist.
    EXPECT_EQ(message.FindString("host", 2, &text), B_BAD_INDEX);
    EXPECT_EQ(message.FindString("line", &text), B_BAD_TYPE);
    EXPECT_EQ(message.FindString("absent", &text), B_NAME_NOT_FOUND);

    int32 value = 0;
    ASSERT_EQ(message.FindInt32("count", &value), B_OK);
    EXPECT_EQ(value, -3);
    EXPECT_EQ(message.FindInt32("message", &value), B_BAD_TYPE);

    entry_ref ref;
    ASSERT_EQ(message.FindRef("refs", &ref), B_OK);
    EXPECT_EQ(ref, entry_ref("/home/user", "a.txt"));

    // A field holds one type only, so an int32 cannot join the strings already under host.
    EXPECT_EQ(message.AddInt32("host", 1), B_BAD_TYPE);
    EXPECT_EQ(message.AddString("", "x"), B_BAD_VALUE);
    // The name limit is inclusive: one character over it is refused, exactly the limit is
    // accepted.
    EXPECT_EQ(message.AddString(std::string(BMessage::kMaxNameLength + 1, 'n').c_str(), "x"), B_BAD_VALUE);
    EXPECT_EQ(message.AddString(std::string(BMessage::kMaxNameLength, 'n').c_str(), "x"), B_OK);
    EXPECT_EQ(message.AddData("bad string", B_STRING_TYPE, "ab", 2), B_BAD_VALUE); // no NUL

    EXPECT_EQ(message.RemoveName("host"), B_OK);
    const char* name = nullptr;
    // With host gone the later string fields move up, so user goes from index 2 to index 1.
    ASSERT_EQ(message.GetInfo(B_STRING_TYPE, 1, &name, nullptr), B_OK);
    EXPECT_STREQ(name, "user");
}

TEST(BMessage, CopyIsIndependent)
{
    BMessage original = SampleMessage();
    BMessage copy(original);
    // Adds to a field that the copy also has; storage shared between the two would show up as a
    // count of 2 in the copy.
    ASSERT_EQ(original.AddString("user", "u2"), B_OK);
    original.what = 'infM';
    int32 count = 0;
    ASSERT_EQ(copy.GetInfo("user", nullptr, &count), B_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(copy.what, static_cast<uint32>('wrnM'));
}

TEST(BMessage, FlattenRoundTrip)
{
    BMessage message = SampleMessage();
    std::string flat = message.Flatten();
    ASSERT_EQ(static_cast<ssize_t>(flat.size()), message.FlattenedSize());
    std::string buffer(flat.size(), '\0');
    ASSERT_EQ(message.Flatten(buffer.data(), static_cast<ssize_t>(buffer.size())), B_OK);
    EXPECT_EQ(buffer, flat);
    // A buffer one byte short is refused, so the caller must size it with FlattenedSize.
    EXPECT_EQ(message.Flatten(buffer.data(), static_cast<ssize_t>(buffer.size()) - 1), B_BAD_VALUE);

    BMessage back;
    ASSERT_EQ(back.Unflatten(flat.data(), static_cast<ssize_t>(flat.size())), B_OK);
    EXPECT_EQ(back.what, static_cast<uint32>('wrnM'));
    // Comparing bytes also covers field order and the value order inside host, which the single
    // lookups below would not fully show.
    EXPECT_EQ(back.Flatten(), flat);
    const char* text = nullptr;
    ASSERT_EQ(back.FindString("host", 1, &text), B_OK);
    EXPECT_STREQ(text, "h2");
    int32 value = 0;
    ASSERT_EQ(back.FindInt32("count", &value), B_OK);
    EXPECT_EQ(value, -3);
    entry_ref ref;
    ASSERT_EQ(back.FindRef("refs", &ref), B_OK);
    EXPECT_EQ(ref.Path(), "/home/user/a.txt");
    const void* data = nullptr;
    ssize_t size = 0;
    ASSERT_EQ(back.FindData("ratio", B_FLOAT_TYPE, 0, &data, &size), B_OK);
    ASSERT_EQ(size, static_cast<ssize_t>(sizeof(float)));
    float ratio = 0;
    // Copied out rather than read through a cast pointer, since nothing here promises that the
    // data is aligned for a float.
    memcpy(&ratio, data, sizeof ratio);
    EXPECT_EQ(ratio, 0.5f);

    // An empty message flattens to the header alone and comes back empty.
    BMessage empty('clrM');
    std::string emptyFlat = empty.Flatten();
    BMessage emptyBack;
    ASSERT_EQ(emptyBack.Unflatten(emptyFlat.data(), static_cast<ssize_t>(emptyFlat.size())), B_OK);
    EXPECT_TRUE(emptyBack.IsEmpty());
    EXPECT_EQ(emptyBack.what, static_cast<uint32>('clrM'));
}

TEST(BMessage, UnflattenRejectsEveryTruncationAndTrailingBytes)
{
    std::string flat = SampleMessage().Flatten();
    // Stops one short of the full size, because the complete buffer is the one length that must be
    // accepted.
    for (size_t length = 0; length < flat.size(); length++) {
        // A copy of exactly `length` bytes, so a read past it is caught by
        // the address sanitizer build.
        std::vector<char> cut(flat.begin(), flat.begin() + static_cast<std::ptrdiff_t>(length));
        BMessage message('keep');
        ASSERT_EQ(message.AddString("stale", "x"), B_OK);
        EXPECT_EQ(message.Unflatten(cut.data(), static_cast<ssize_t>(length)), B_BAD_DATA) << length;
        EXPECT_TRUE(message.IsEmpty()) << length;
    }
    // The whole message is present here, so only a check that the fields use up the entire buffer
    // can refuse it.
    ASSERT_NO_FATAL_FAILURE(ExpectRejected(flat + '\0', "one trailing byte"));
    ASSERT_NO_FATAL_FAILURE(ExpectRejected(flat + flat, "two messages back to back"));
}

TEST(BMessage, UnflattenRejectsDamagedBuffers)
{
    const RawField good {B_STRING_TYPE, "message", {Str("hello")}};
    // Applies one change to a fresh copy of the good field, so the cases cannot affect each other.
    auto with = [&](auto change) {
        RawField field = good;
        change(field);
        return Build({field});
    };
    std::string badMagic = Build({good});
    badMagic[0] = 'W';

    // Each label names the one rule its buffer is meant to break. Strings with an inner NUL pass
    // their length explicitly, as in the 8 bytes of "mes\0sage". The name length 0xFFFFFFF0 also
    // tests the arithmetic: the name starts at offset 24, and 24 + 0xFFFFFFF0 wraps to 8 in 32
    // bits, which would look in range.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bad magic", badMagic},
        {"unknown version", Build({good}, -1, 2)},
        {"field count larger than the fields", Build({good}, 2)},
        {"field count smaller than the fields", Build({good, {B_INT32_TYPE, "n", {std::string(4, '\0')}}}, 1)},
        {"field count over the cap", Build({}, BMessage::kMaxFields + 1)},
        {"field count huge", Build({}, 0xFFFFFFFF)},
        {"empty name", with([](RawField& f) { f.name.clear(); })},
        {"name with a NUL", with([](RawField& f) { f.name = std::string("mes\0sage", 8); })},
        {"name over the cap", with([](RawField& f) { f.name = std::string(BMessage::kMaxNameLength + 1, 'n'); })},
        {"name length past the end", with([](RawField& f) { f.nameLengthOverride = 0xFFFFFFF0; })},
        {"duplicate field names", Build({good, good})},
        {"no values", with([](RawField& f) { f.values.clear(); })},
        {"value count larger than the values", with([](RawField& f) { f.countOverride = 2; })},
        {"value count huge", with([](RawField& f) { f.countOverride = 0xFFFFFFFF; })},
        {"value count over the cap", with([](RawField& f) { f.countOverride = BMessage::kMaxValuesPerField + 1; })},
        {"string without its NUL", with([](RawField& f) { f.values = {"hello"}; })},
        {"string with a NUL inside", with([](RawField& f) { f.values = {std::string("he\0llo", 7)}; })},
        {"empty string value", with([](RawField& f) { f.values = {""}; })},
        {"int32 of three bytes", Build({{B_INT32_TYPE, "line", {std::string(3, '\1')}}})},
        {"int32 of five bytes", Build({{B_INT32_TYPE, "line", {std::string(5, '\1')}}})},
        {"relative ref", Build({{B_REF_TYPE, "refs", {Str("a/b.txt")}}})},
        {"ref without a leaf", Build({{B_REF_TYPE, "refs", {Str("/home/")}}})},
        {"any-type field", Build({{B_ANY_TYPE, "x", {"raw"}}})},
    };
    // The label is carried into the failure output, as otherwise a loop would not tell which
    // buffer was accepted.
    for (const auto& [label, bytes] : cases)
        ASSERT_NO_FATAL_FAILURE(ExpectRejected(bytes, label));

    // A value length far past the end of the buffer.
    std::string huge = Build({good});
    // Skips the 16-byte header, the type and name length (8), the 7 bytes of "message" and the
    // value count (4), which gives offset 35, the first byte of the value's length. A change to
    // the layout in Build must be repeated here.
    size_t lengthAt = 16 + 8 + good.name.size() + 4;
    for (int i = 0; i < 4; i++)
        huge[lengthAt + static_cast<size_t>(i)] = '\xFF';
    ASSERT_NO_FATAL_FAILURE(ExpectRejected(huge, "value length huge"));

    // More than the size cap, even though well-formed.
    std::string big = Build({{B_RAW_TYPE, "blob", {std::string(BMessage::kMaxFlattenedSize, 'x')}}});
    // The value alone fills the cap, and the 36 bytes of header, name and lengths around it push
    // the buffer over.
    ASSERT_NO_FATAL_FAILURE(ExpectRejected(big, "over the size cap"));

    // The hand-built good form itself is accepted: the rejections above are
    // due to their damage alone.
    std::string fine = Build({good, {B_INT32_TYPE, "line", {std::string(4, '\0')}}});
    BMessage message;
    EXPECT_EQ(message.Unflatten(fine.data(), static_cast<ssize_t>(fine.size())), B_OK);
}

TEST(BMessage, UnflattenOfMutatedBuffersIsAllOrNothing)
{
    // Valid input re-flattens to the same bytes (the form is canonical), so
    // every mutation must either come back identical or be refused whole.
    const std::string flat = SampleMessage().Flatten();
    // The fixed seed makes every run try the same mutations, so a round number in a failure can be
    // reproduced.
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; round++) {
        std::string bytes = flat;
        // One to four writes, which may hit the same position twice or write the byte already
        // there, so some rounds may leave the buffer unchanged.
        int changes = 1 + static_cast<int>(random() % 4);
        for (int c = 0; c < changes; c++)
            bytes[random() % bytes.size()] = static_cast<char>(random() & 0xff);
        // A string keeps a NUL after its last byte, which could hide a read past the end; the
        // vector has exactly the message's bytes.
        std::vector<char> exact(bytes.begin(), bytes.end());
        BMessage message;
        status_t status = message.Unflatten(exact.data(), static_cast<ssize_t>(exact.size()));
        // Success is legitimate for some mutations, such as a different letter inside a text
        // value; the bytes must then survive unchanged, with nothing silently corrected or
        // dropped.
        if (status == B_OK) {
            EXPECT_EQ(message.Flatten(), bytes) << round;
        } else {
            EXPECT_EQ(status, B_BAD_DATA) << round;
            EXPECT_TRUE(message.IsEmpty()) << round;
        }
    }
}
