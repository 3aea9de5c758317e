// BMessage: a message code (`what`) and typed, named fields.
//
// Each field has a name, a type code and one or more values of that type;
// fields keep the order in which they were first added. Strings, signed
// 32-bit integers and entry_refs have typed accessors; any other type is
// carried as raw bytes (AddData/FindData).
//
// Flattened form (for other programs and for resources): see BMessage.cpp.
// Unflatten treats its input as untrusted: every length and count is checked
// against the buffer and against fixed caps, and a bad buffer leaves the
// message empty and returns B_BAD_DATA.
#pragma once

#include <kit/storage/entry_ref.h>
#include <kit/support/SupportDefs.h>

#include <memory>
#include <string>
#include <vector>

class BMessage {
public:
    BMessage();
    explicit BMessage(uint32 what);
    BMessage(const BMessage& other);
    BMessage& operator=(const BMessage& other);
    ~BMessage();

    uint32 what;

    // Adding: a value joins the existing field of that name, which must have
    // the same type (else B_BAD_TYPE). Names are 1 to kMaxNameLength bytes.
    // B_OK on success; B_BAD_VALUE for a bad name or value (AddData with
    // B_STRING_TYPE needs the text with its one NUL at the end, B_INT32_TYPE
    // 4 bytes, B_REF_TYPE an absolute path string); B_NO_MEMORY once a cap
    // below would be passed.
    status_t AddString(const char* name, const char* string);
    status_t AddInt32(const char* name, int32 value);
    status_t AddRef(const char* name, const entry_ref* ref);
    status_t AddData(const char* name, type_code type, const void* data, ssize_t size);

    // Finding: B_OK when the field exists with that type and the index is in
    // range; B_NAME_NOT_FOUND, B_BAD_TYPE or B_BAD_INDEX otherwise. A found
    // string points into the message and lives as long as the field does.
    status_t FindString(const char* name, const char** string) const;
    status_t FindString(const char* name, int32 index, const char** string) const;
    status_t FindInt32(const char* name, int32* value) const;
    status_t FindInt32(const char* name, int32 index, int32* value) const;
    status_t FindRef(const char* name, entry_ref* ref) const;
    status_t FindRef(const char* name, int32 index, entry_ref* ref) const;
    status_t FindData(const char* name, type_code type, int32 index, const void** data, ssize_t* size) const;

    // The index-th field of the given type (B_ANY_TYPE: of any type), in
    // field order. nameFound points into the message. B_OK, or B_BAD_INDEX /
    // B_BAD_TYPE when there is no such field. Any out pointer may be null.
    status_t GetInfo(type_code type, int32 index, const char** nameFound, type_code* typeFound,
                     int32* countFound = nullptr) const;
    // The type and count of the named field; B_NAME_NOT_FOUND when absent.
    status_t GetInfo(const char* name, type_code* typeFound, int32* countFound = nullptr) const;

    int32 CountNames(type_code type) const;
    bool IsEmpty() const;
    status_t MakeEmpty();
    status_t RemoveName(const char* name);

    ssize_t FlattenedSize() const;
    status_t Flatten(char* buffer, ssize_t size) const; // B_BAD_VALUE when too small
    std::string Flatten() const;
    // Replaces this message (what included) by the one in buffer. B_OK, or
    // B_BAD_DATA with the message emptied and what 0. Reads only
    // buffer[0 .. size).
    status_t Unflatten(const char* buffer, ssize_t size);

    // Caps enforced by Unflatten (and by the Add calls).
    static constexpr ssize_t kMaxFlattenedSize = 16 * 1024 * 1024;
    static constexpr int32 kMaxFields = 4096;
    static constexpr int32 kMaxValuesPerField = 65536;
    static constexpr size_t kMaxNameLength = 255;
    static constexpr int32 kMaxTotalValues = 262144;

private:
    struct Field;
    std::vector<std::unique_ptr<Field>> fFields;
    size_t fFlattenedSize = 0; // bytes of the fields in the flattened form
    int32 fValueCount = 0;     // values in all fields

    const Field* FindField(const char* name) const;
    Field* FindField(const char* name);
    // Checks name, value and caps, then appends; B_OK, B_BAD_VALUE,
    // B_BAD_TYPE or B_NO_MEMORY (a cap reached).
    status_t AddValue(const char* name, type_code type, std::string value);
    status_t FindValue(const char* name, type_code type, int32 index, const std::string** value) const;
    size_t CurrentFlattenedSize() const;
};
