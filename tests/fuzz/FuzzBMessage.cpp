// Fuzz target: BMessage::Unflatten over untrusted bytes.
//
// A refused buffer leaves an empty message; an accepted one flattens to a
// buffer that unflattens to the same message, and flattening is stable.
// Every field found by the walk can be read back by name.
#include <kit/app/BMessage.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Aborts rather than returns, since the fuzzer takes a crash as a finding and keeps the input that
// led to it; `what` on stderr tells which promise broke.
void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "bmessage: %s\n", what);
        std::abort();
    }
}

// Goes through the fields by index until GetInfo refuses one, and asks for each again by name, so
// both ways of access must agree on type and count.
void Walk(const BMessage& message)
{
    for (int32 i = 0;; ++i) {
        const char* name = nullptr;
        type_code type = 0;
        int32 count = 0;
        if (message.GetInfo(B_ANY_TYPE, i, &name, &type, &count) != B_OK)
            break;
        Require(name != nullptr && count > 0, "walk gives a field without a name or values");
        type_code by_name = 0;
        int32 count_by_name = 0;
        Require(message.GetInfo(name, &by_name, &count_by_name) == B_OK, "walked field not found by name");
        Require(by_name == type && count_by_name == count, "field differs by name and by index");
        for (int32 j = 0; j < count; ++j) {
            const void* data = nullptr;
            // Starts at -1 so that a FindData that reports B_OK without setting the size fails the
            // check below.
            ssize_t size = -1;
            Require(message.FindData(name, type, j, &data, &size) == B_OK && size >= 0,
                    "value of a walked field cannot be read");
            if (type == B_STRING_TYPE) {
                const char* text = nullptr;
                Require(message.FindString(name, j, &text) == B_OK && text != nullptr,
                        "string field cannot be read as a string");
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The message starts with a nonzero `what` and a field, so a refusal that merely left it
    // untouched would fail the check for an empty one.
    BMessage message('TEST');
    message.AddString("stale", "must go");
    status_t status = message.Unflatten(reinterpret_cast<const char*>(data), static_cast<ssize_t>(size));
    if (status != B_OK) {
        Require(status == B_BAD_DATA, "refusal is not B_BAD_DATA");
        Require(message.IsEmpty() && message.what == 0, "refused buffer leaves fields behind");
        return 0;
    }
    Walk(message);
    // The message's own flattened form is the reference from here on, not the fuzz input, which is
    // never compared byte for byte.
    std::string flat = message.Flatten();
    Require(static_cast<ssize_t>(flat.size()) == message.FlattenedSize(), "FlattenedSize disagrees with Flatten");
    BMessage copy;
    Require(copy.Unflatten(flat.data(), static_cast<ssize_t>(flat.size())) == B_OK, "own flattened form refused");
    Require(copy.what == message.what, "round trip changes what");
    Require(copy.Flatten() == flat, "flattening is not stable");
    // Assignment has to carry over everything that flattening writes, or the bytes differ from
    // `flat`.
    BMessage assigned;
    assigned = copy;
    Require(assigned.Flatten() == flat, "a copy flattens differently");
    return 0;
}
