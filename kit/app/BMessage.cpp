// BMessage and its flattened form.
//
// Flattened form, version 1. Every integer is an unsigned 32-bit
// little-endian number:
//
//   magic        "VXMF" (the bytes 0x56 0x58 0x4D 0x46)
//   version      1
//   what         the message code
//   field count  number of fields that follow (0 .. kMaxFields)
//   per field, in field order:
//     type         the type code
//     name length  1 .. kMaxNameLength; the name follows without a NUL and
//                  holds no NUL
//     value count  1 .. kMaxValuesPerField
//     per value:
//       length     number of bytes that follow
//       bytes      the value:
//                    B_STRING_TYPE: the text and its terminating NUL, no
//                                   other NUL inside
//                    B_INT32_TYPE:  4 bytes, little-endian, two's complement
//                    B_REF_TYPE:    the entry's full path as a string (as
//                                   above), absolute, with a leaf after its
//                                   last '/'
//                    other types:   any bytes, carried unchanged
//
// The buffer holds exactly that: no byte may follow the last value. The
// whole form is at most kMaxFlattenedSize bytes, and a message holds at most
// kMaxTotalValues values. Field names are unique within a message.
//
// Unflatten reads untrusted bytes: it checks every length against what is
// left of the buffer before touching it, checks every count and the caps,
// and builds the result aside; only a fully valid buffer replaces the
// message. It reads nothing but the buffer (no file system look-ups for
// refs), so its result depends on the bytes alone.
#include <kit/app/BMessage.h>

#include <algorithm>
#include <cstring>
#include <string_view>

struct BMessage::Field {
    std::string name;
    type_code type;
    std::vector<std::string> values; // raw bytes as flattened (strings with their NUL)
};

namespace {

constexpr char kMagic[4] = {'V', 'X', 'M', 'F'};
constexpr uint32 kVersion = 1;
constexpr size_t kHeaderSize = 16; // magic, version, what, field count

void PutU32(std::string* out, uint32 value)
{
    char bytes[4] = {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                     static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
    out->append(bytes, 4);
}

uint32 GetU32(const unsigned char* p)
{
    return static_cast<uint32>(p[0]) | (static_cast<uint32>(p[1]) << 8) | (static_cast<uint32>(p[2]) << 16) |
           (static_cast<uint32>(p[3]) << 24);
}

// A string value: at least its NUL, which is its last byte and its only one.
bool IsStringValue(std::string_view value)
{
    return !value.empty() && value.back() == '\0' && value.find('\0') == value.size() - 1;
}

// A ref value: a string holding an absolute path with a non-empty leaf.
bool IsRefValue(std::string_view value)
{
    if (!IsStringValue(value))
        return false;
    std::string_view path = value.substr(0, value.size() - 1);
    if (path.empty() || path.front() != '/')
        return false;
    size_t slash = path.rfind('/');
    return slash + 1 < path.size();
}

bool IsValidValue(type_code type, std::string_view value)
{
    switch (type) {
    case B_STRING_TYPE: return IsStringValue(value);
    case B_INT32_TYPE: return value.size() == 4;
    case B_REF_TYPE: return IsRefValue(value);
    default: return true;
    }
}

bool IsValidName(const char* name)
{
    if (name == nullptr || *name == '\0')
        return false;
    return strnlen(name, BMessage::kMaxNameLength + 1) <= BMessage::kMaxNameLength;
}

// Bytes one field adds to the flattened form, without its values.
size_t FieldOverhead(const std::string& name)
{
    return 12 + name.size();
}

} // namespace

BMessage::BMessage() : what(0) { }

BMessage::BMessage(uint32 code) : what(code) { }

BMessage::BMessage(const BMessage& other) : what(other.what)
{
    *this = other;
}

BMessage& BMessage::operator=(const BMessage& other)
{
    if (this == &other)
        return *this;
    std::vector<std::unique_ptr<Field>> copy;
    copy.reserve(other.fFields.size());
    for (const auto& field : other.fFields)
        copy.push_back(std::make_unique<Field>(*field));
    fFields = std::move(copy);
    fFlattenedSize = other.fFlattenedSize;
    fValueCount = other.fValueCount;
    what = other.what;
    return *this;
}

BMessage::~BMessage() = default;

const BMessage::Field* BMessage::FindField(const char* name) const
{
    if (name == nullptr)
        return nullptr;
    for (const auto& field : fFields) {
        if (field->name == name)
            return field.get();
    }
    return nullptr;
}

BMessage::Field* BMessage::FindField(const char* name)
{
    return const_cast<Field*>(static_cast<const BMessage*>(this)->FindField(name));
}

status_t BMessage::AddValue(const char* name, type_code type, std::string value)
{
    if (!IsValidName(name) || !IsValidValue(type, value) || type == B_ANY_TYPE)
        return B_BAD_VALUE;
    if (value.size() > static_cast<size_t>(kMaxFlattenedSize) || fValueCount >= kMaxTotalValues)
        return B_NO_MEMORY;

    Field* field = FindField(name);
    size_t added = 4 + value.size();
    if (field == nullptr) {
        if (static_cast<int32>(fFields.size()) >= kMaxFields)
            return B_NO_MEMORY;
        added += FieldOverhead(name);
    } else {
        if (field->type != type)
            return B_BAD_TYPE;
        if (static_cast<int32>(field->values.size()) >= kMaxValuesPerField)
            return B_NO_MEMORY;
    }
    if (CurrentFlattenedSize() + added > static_cast<size_t>(kMaxFlattenedSize))
        return B_NO_MEMORY;

    if (field == nullptr) {
        auto created = std::make_unique<Field>();
        created->name = name;
        created->type = type;
        field = created.get();
        fFields.push_back(std::move(created));
    }
    field->values.push_back(std::move(value));
    fFlattenedSize += added;
    fValueCount++;
    return B_OK;
}

status_t BMessage::AddString(const char* name, const char* string)
{
    if (string == nullptr)
        return B_BAD_VALUE;
    return AddValue(name, B_STRING_TYPE, std::string(string, strlen(string) + 1));
}

status_t BMessage::AddInt32(const char* name, int32 value)
{
    uint32 bits = static_cast<uint32>(value);
    std::string bytes;
    PutU32(&bytes, bits);
    return AddValue(name, B_INT32_TYPE, std::move(bytes));
}

status_t BMessage::AddRef(const char* name, const entry_ref* ref)
{
    if (ref == nullptr || !ref->IsSet())
        return B_BAD_VALUE;
    std::string path = ref->Path();
    return AddValue(name, B_REF_TYPE, std::string(path.c_str(), path.size() + 1));
}

status_t BMessage::AddData(const char* name, type_code type, const void* data, ssize_t size)
{
    if (size < 0 || (data == nullptr && size > 0))
        return B_BAD_VALUE;
    std::string bytes;
    if (size > 0)
        bytes.assign(static_cast<const char*>(data), static_cast<size_t>(size));
    return AddValue(name, type, std::move(bytes));
}

status_t BMessage::FindValue(const char* name, type_code type, int32 index, const std::string** value) const
{
    if (name == nullptr)
        return B_BAD_VALUE;
    const Field* field = FindField(name);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    if (type != B_ANY_TYPE && field->type != type)
        return B_BAD_TYPE;
    if (index < 0 || static_cast<size_t>(index) >= field->values.size())
        return B_BAD_INDEX;
    *value = &field->values[static_cast<size_t>(index)];
    return B_OK;
}

status_t BMessage::FindString(const char* name, const char** string) const
{
    return FindString(name, 0, string);
}

status_t BMessage::FindString(const char* name, int32 index, const char** string) const
{
    const std::string* value = nullptr;
    status_t status = FindValue(name, B_STRING_TYPE, index, &value);
    if (status == B_OK && string != nullptr)
        *string = value->c_str();
    return status;
}

status_t BMessage::FindInt32(const char* name, int32* value) const
{
    return FindInt32(name, 0, value);
}

status_t BMessage::FindInt32(const char* name, int32 index, int32* value) const
{
    const std::string* bytes = nullptr;
    status_t status = FindValue(name, B_INT32_TYPE, index, &bytes);
    if (status == B_OK && value != nullptr)
        *value = static_cast<int32>(GetU32(reinterpret_cast<const unsigned char*>(bytes->data())));
    return status;
}

status_t BMessage::FindRef(const char* name, entry_ref* ref) const
{
    return FindRef(name, 0, ref);
}

status_t BMessage::FindRef(const char* name, int32 index, entry_ref* ref) const
{
    const std::string* bytes = nullptr;
    status_t status = FindValue(name, B_REF_TYPE, index, &bytes);
    if (status != B_OK || ref == nullptr)
        return status;
    std::string path(bytes->c_str());
    size_t slash = path.rfind('/');
    ref->directory = slash == 0 ? std::string("/") : path.substr(0, slash);
    ref->name = path.substr(slash + 1);
    return B_OK;
}

status_t BMessage::FindData(const char* name, type_code type, int32 index, const void** data, ssize_t* size) const
{
    const std::string* bytes = nullptr;
    status_t status = FindValue(name, type, index, &bytes);
    if (status != B_OK)
        return status;
    if (data != nullptr)
        *data = bytes->data();
    if (size != nullptr)
        *size = static_cast<ssize_t>(bytes->size());
    return B_OK;
}

status_t BMessage::GetInfo(type_code type, int32 index, const char** nameFound, type_code* typeFound,
                           int32* countFound) const
{
    bool anyOfType = false;
    int32 seen = 0;
    for (const auto& field : fFields) {
        if (type != B_ANY_TYPE && field->type != type)
            continue;
        anyOfType = true;
        if (seen++ != index)
            continue;
        if (nameFound != nullptr)
            *nameFound = field->name.c_str();
        if (typeFound != nullptr)
            *typeFound = field->type;
        if (countFound != nullptr)
            *countFound = static_cast<int32>(field->values.size());
        return B_OK;
    }
    return anyOfType ? B_BAD_INDEX : B_BAD_TYPE;
}

status_t BMessage::GetInfo(const char* name, type_code* typeFound, int32* countFound) const
{
    if (name == nullptr)
        return B_BAD_VALUE;
    const Field* field = FindField(name);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    if (typeFound != nullptr)
        *typeFound = field->type;
    if (countFound != nullptr)
        *countFound = static_cast<int32>(field->values.size());
    return B_OK;
}

int32 BMessage::CountNames(type_code type) const
{
    if (type == B_ANY_TYPE)
        return static_cast<int32>(fFields.size());
    return static_cast<int32>(
        std::count_if(fFields.begin(), fFields.end(), [type](const auto& field) { return field->type == type; }));
}

bool BMessage::IsEmpty() const
{
    return fFields.empty();
}

status_t BMessage::MakeEmpty()
{
    fFields.clear();
    fFlattenedSize = 0;
    fValueCount = 0;
    return B_OK;
}

status_t BMessage::RemoveName(const char* name)
{
    if (name == nullptr)
        return B_BAD_VALUE;
    auto it = std::find_if(fFields.begin(), fFields.end(), [name](const auto& field) { return field->name == name; });
    if (it == fFields.end())
        return B_NAME_NOT_FOUND;
    size_t removed = FieldOverhead((*it)->name);
    for (const std::string& value : (*it)->values)
        removed += 4 + value.size();
    fFlattenedSize -= removed;
    fValueCount -= static_cast<int32>((*it)->values.size());
    fFields.erase(it);
    return B_OK;
}

size_t BMessage::CurrentFlattenedSize() const
{
    return kHeaderSize + fFlattenedSize;
}

ssize_t BMessage::FlattenedSize() const
{
    return static_cast<ssize_t>(CurrentFlattenedSize());
}

std::string BMessage::Flatten() const
{
    std::string out;
    out.reserve(CurrentFlattenedSize());
    out.append(kMagic, sizeof kMagic);
    PutU32(&out, kVersion);
    PutU32(&out, what);
    PutU32(&out, static_cast<uint32>(fFields.size()));
    for (const auto& field : fFields) {
        PutU32(&out, field->type);
        PutU32(&out, static_cast<uint32>(field->name.size()));
        out += field->name;
        PutU32(&out, static_cast<uint32>(field->values.size()));
        for (const std::string& value : field->values) {
            PutU32(&out, static_cast<uint32>(value.size()));
            out += value;
        }
    }
    return out;
}

status_t BMessage::Flatten(char* buffer, ssize_t size) const
{
    if (buffer == nullptr || size < FlattenedSize())
        return B_BAD_VALUE;
    std::string flat = Flatten();
    memcpy(buffer, flat.data(), flat.size());
    return B_OK;
}

namespace {

// Reads the flattened form front to back; every read checks what is left.
class Reader {
public:
    Reader(const unsigned char* data, size_t size) : fData(data), fLeft(size) { }

    bool U32(uint32* value)
    {
        if (fLeft < 4)
            return false;
        *value = GetU32(fData);
        Skip(4);
        return true;
    }

    bool Bytes(size_t count, std::string* out)
    {
        if (count > fLeft)
            return false;
        out->assign(reinterpret_cast<const char*>(fData), count);
        Skip(count);
        return true;
    }

    size_t Left() const { return fLeft; }

private:
    void Skip(size_t count)
    {
        fData += count;
        fLeft -= count;
    }

    const unsigned char* fData;
    size_t fLeft;
};

} // namespace

status_t BMessage::Unflatten(const char* buffer, ssize_t size)
{
    MakeEmpty();
    what = 0;
    if (buffer == nullptr || size < static_cast<ssize_t>(kHeaderSize) || size > kMaxFlattenedSize)
        return B_BAD_DATA;
    if (memcmp(buffer, kMagic, sizeof kMagic) != 0)
        return B_BAD_DATA;

    Reader reader(reinterpret_cast<const unsigned char*>(buffer) + sizeof kMagic,
                  static_cast<size_t>(size) - sizeof kMagic);
    uint32 version = 0, code = 0, fieldCount = 0;
    if (!reader.U32(&version) || version != kVersion || !reader.U32(&code) || !reader.U32(&fieldCount))
        return B_BAD_DATA;
    if (fieldCount > static_cast<uint32>(kMaxFields))
        return B_BAD_DATA;

    std::vector<std::unique_ptr<Field>> fields;
    size_t fieldBytes = 0;
    int32 totalValues = 0;
    for (uint32 i = 0; i < fieldCount; i++) {
        auto field = std::make_unique<Field>();
        uint32 nameLength = 0, valueCount = 0;
        if (!reader.U32(&field->type) || !reader.U32(&nameLength))
            return B_BAD_DATA;
        if (nameLength == 0 || nameLength > kMaxNameLength || !reader.Bytes(nameLength, &field->name))
            return B_BAD_DATA;
        if (field->name.find('\0') != std::string::npos || field->type == B_ANY_TYPE)
            return B_BAD_DATA;
        for (const auto& earlier : fields) {
            if (earlier->name == field->name)
                return B_BAD_DATA;
        }
        if (!reader.U32(&valueCount))
            return B_BAD_DATA;
        // Each value needs at least its 4-byte length: a count that the rest
        // of the buffer cannot hold is refused before anything is allocated.
        if (valueCount == 0 || valueCount > static_cast<uint32>(kMaxValuesPerField) || valueCount > reader.Left() / 4 ||
            valueCount > static_cast<uint32>(kMaxTotalValues - totalValues))
            return B_BAD_DATA;
        field->values.reserve(valueCount);
        fieldBytes += FieldOverhead(field->name);
        for (uint32 v = 0; v < valueCount; v++) {
            uint32 length = 0;
            std::string value;
            if (!reader.U32(&length) || !reader.Bytes(length, &value) || !IsValidValue(field->type, value))
                return B_BAD_DATA;
            fieldBytes += 4 + value.size();
            field->values.push_back(std::move(value));
        }
        totalValues += static_cast<int32>(valueCount);
        fields.push_back(std::move(field));
    }
    if (reader.Left() != 0)
        return B_BAD_DATA;

    fFields = std::move(fields);
    fFlattenedSize = fieldBytes;
    fValueCount = totalValues;
    what = code;
    return B_OK;
}
