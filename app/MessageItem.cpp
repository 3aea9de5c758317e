/*
 * Turns a status message into a history row and paints it. The constructor copies the texts out of
 * the message, with AddLine charging each line against a shared byte budget, and picks an icon by
 * the message code. Update then works out height, indent and baselines from the fonts, the icon
 * and the line count. DrawItem only reads those numbers, so they are still zero in a row drawn
 * before Update.
 */
#include <app/MessageItem.h>

#include <app/Account.h>

#include <kit/app/BApplication.h>
#include <kit/app/BMessage.h>
#include <kit/interface/BBitmap.h>
#include <kit/interface/BFont.h>
#include <kit/interface/BView.h>
#include <kit/storage/BEntry.h>
#include <kit/storage/BFile.h>
#include <kit/storage/BPath.h>
#include <kit/storage/BResources.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

BBitmap* MessageItem::ErrorIcon = nullptr;
BBitmap* MessageItem::WarningIcon = nullptr;
BBitmap* MessageItem::InfoIcon = nullptr;

namespace {

const rgb_color black = {0, 0, 0, 0};
const rgb_color grey = {221, 221, 221, 0};

constexpr type_code kMiniIconType = 'MICN';

constexpr const char* kEllipsis = "\xe2\x80\xa6"; // U+2026

// At most `limit` bytes of text (limit > 3): longer text is cut at the start
// of a character and ends in the ellipsis.
std::string Bounded(const char* text, size_t limit)
{
    // Looking one byte past the limit is enough to tell a longer text from one that fits.
    size_t length = strnlen(text, limit + 1);
    if (length <= limit)
        return std::string(text, length);
    size_t cut = limit - strlen(kEllipsis);
    size_t start = cut;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. With limit 64 the cut begins at 61;
    // if a three-byte character fills bytes 60 to 62, it moves to 60 and the result has 63 bytes.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
        start--;
    // A search that runs back to byte 0 found no usable start; the plain byte cut then stands, so
    // that some text remains before the ellipsis.
    if (start > 0)
        cut = start;
    return std::string(text, cut) + kEllipsis;
}

char* CopyText(const std::string& text)
{
    char* copy = new char[text.size() + 1];
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

} // namespace

MessageItem::MessageItem(BMessage* message)
    : BListItem(0, true), fLineCount(0), fTextBytes(0), fTextIndent(0), fLineSpacing(0), fFirstLineHeight(0),
      fFirstBaseline(0), fIcon(nullptr)
{
    for (int32 i = 0; i < kMaxLines; i++)
        fLines[i] = nullptr;

    const char* text = nullptr;
    if (message->FindString("message", &text) == B_OK && text != nullptr)
        AddLine(text);
    else
        AddLine("[unknown error]");

    entry_ref ref;
    if (message->FindRef("refs", &ref) == B_OK) {
        BEntry entry(&ref, false);
        BPath path;
        if (entry.InitCheck() == B_OK && entry.GetPath(&path) == B_OK) {
            int32 line = 0;
            if (!entry.Exists())
                AddLine(("Missing File '" + std::string(path.Path()) + "'").c_str());
            else if (message->FindInt32("line", &line) == B_OK)
                AddLine(("File '" + std::string(path.Leaf()) + "', Line " + std::to_string(line)).c_str());
            else
                AddLine(("File '" + std::string(path.Leaf()) + "'").c_str());
        }
    }

    for (int32 index = 0; fLineCount < kMaxLines; index++) {
        const char* name = nullptr;
        type_code type = 0;
        if (message->GetInfo(B_STRING_TYPE, index, &name, &type) != B_OK)
            break;
        if (strcmp(name, "message") == 0)
            continue;
        const char* value = nullptr;
        // The lookup is by name, so a field with several strings shows its first one only.
        if (message->FindString(name, &value) == B_OK && value != nullptr)
            AddLine((std::string(name) + ": " + value).c_str());
    }

    for (int32 index = 0; fLineCount < kMaxLines; index++) {
        const char* name = nullptr;
        type_code type = 0;
        if (message->GetInfo(B_INT32_TYPE, index, &name, &type) != B_OK)
            break;
        // The file line above already carries "line" when the message names an existing file;
        // "col" and "length" are not shown.
        if (strcmp(name, "line") == 0 || strcmp(name, "col") == 0 || strcmp(name, "length") == 0)
            continue;
        int32 value = 0;
        if (message->FindInt32(name, &value) == B_OK)
            AddLine((std::string(name) + ": " + std::to_string(value)).c_str());
    }

    // This has to come before the switch: fIcon takes the pointer's present value, and an icon
    // loaded later would not reach this item.
    LoadIcons();

    switch (message->what) {
    case kInfoMessage: fIcon = InfoIcon; break;
    case kErrorMessage: fIcon = ErrorIcon; break;
    case kWarningMessage: fIcon = WarningIcon; break;
    default: fIcon = nullptr; break;
    }
}

MessageItem::~MessageItem()
{
    for (int32 i = 0; i < fLineCount; i++)
        delete[] fLines[i];
}

void MessageItem::AddLine(const char* text)
{
    if (fLineCount >= kMaxLines)
        return;
    // The test keeps the unsigned subtraction from wrapping once the budget is overspent. After
    // two lines of 8192 bytes nothing is left, so each of the six remaining lines may still take
    // kMinLineBytes, which brings the total to at most 16768.
    size_t left = fTextBytes < kMaxTextBytes ? kMaxTextBytes - fTextBytes : 0;
    std::string line = Bounded(text, std::max(kMinLineBytes, std::min(kMaxLineBytes, left)));
    fTextBytes += line.size();
    fLines[fLineCount++] = CopyText(line);
}

const char* MessageItem::LineAt(int32 index) const
{
    if (index < 0 || index >= fLineCount)
        return nullptr;
    return fLines[index];
}

void MessageItem::LoadIcons()
{
    static bool tried = false;
    if (tried)
        return;
    // Set before the first attempt, so a failure is not retried and later items go without icons.
    tried = true;

    if (be_app == nullptr)
        return;
    app_info info;
    if (be_app->GetAppInfo(&info) != B_OK)
        return;
    BFile file(&info.ref, B_READ_ONLY);
    if (file.InitCheck() != B_OK)
        return;
    BResources resources;
    if (resources.SetTo(&file, false) != B_OK)
        return;

    struct {
        const char* name;
        BBitmap** icon;
    } const icons[] = {
        {"BEOS:M:error", &ErrorIcon},
        {"BEOS:M:warning", &WarningIcon},
        {"BEOS:M:info", &InfoIcon},
    };
    for (const auto& wanted : icons) {
        size_t size = 0;
        const void* bits = resources.FindResource(kMiniIconType, wanted.name, &size);
        if (bits == nullptr)
            continue;
        BBitmap* bitmap = new BBitmap(BRect(0, 0, 15, 15), B_CMAP8, false, false);
        // The copy is made only when the resource fills the 16 by 16 bitmap exactly; any other
        // size would overrun it or leave part of it unset. The shared pointer then stays null.
        if (bitmap->BitsLength() == static_cast<int32>(size)) {
            memcpy(bitmap->Bits(), bits, size);
            *wanted.icon = bitmap;
        } else {
            delete bitmap;
        }
    }
}

void MessageItem::Update(BView* owner, const BFont* font)
{
    BListItem::Update(owner, font);

    font_height plain;
    be_plain_font->GetHeight(&plain);
    fLineSpacing = plain.ascent + plain.descent + 4;

    font_height bold;
    be_bold_font->GetHeight(&bold);
    float b = bold.ascent + bold.descent;
    fFirstLineHeight = b;

    if (fIcon != nullptr) {
        BRect bounds = fIcon->Bounds();
        fTextIndent = (bounds.right - bounds.left) + 8;
        float h = bounds.bottom - bounds.top;
        // A first line lower than the icon is stretched to the icon's height and its text centred.
        // With h = 15 and b = 12 the height becomes 15 and the baseline 12 + 1.5 = 13.5.
        if (fFirstLineHeight < h) {
            fFirstLineHeight = h;
            fFirstBaseline = b + (h - b) * 0.5f;
        } else {
            fFirstBaseline = b;
        }
    } else {
        fFirstBaseline = b;
        fTextIndent = 4;
    }

    // The first line has its own height, so only the others count here: three lines at spacing 16
    // add 32.
    float further = fLineCount > 0 ? (fLineCount - 1) * fLineSpacing : 0;
    SetHeight(fFirstLineHeight + 4 + further);
}

void MessageItem::DrawItem(BView* owner, BRect frame, bool complete)
{
    // The view is shared by all rows. Its colour is put back at the end, or the next row would
    // take the selection grey for the background.
    rgb_color viewColor = owner->ViewColor();

    if (complete) {
        owner->SetHighColor(viewColor);
        owner->FillRect(frame);
    }

    if (IsSelected()) {
        owner->SetHighColor(grey);
        owner->FillRect(BRect(frame.left + fTextIndent, frame.top, frame.right, frame.bottom));
        owner->SetViewColor(grey);
    }

    owner->SetDrawingMode(B_OP_OVER);

    if (fIcon != nullptr)
        owner->DrawBitmap(fIcon, BPoint(frame.left + 3, frame.top + 3));

    owner->SetHighColor(black);

    // Each line up to the frame's right edge, with "…" where it is cut.
    if (fLineCount >= 1) {
        owner->SetFont(be_bold_font, B_FONT_ALL);
        // Frame edges are inclusive, hence the + 1 in the width: from left = 27 to right = 279
        // there is room for 253.
        float left = frame.left + fTextIndent + 4;
        owner->DrawString(be_bold_font->Truncated(fLines[0], frame.right + 1 - left).c_str(),
                          BPoint(left, frame.top + fFirstBaseline));
    }

    owner->SetFont(be_plain_font, B_FONT_ALL);

    for (int32 i = 1; i < fLineCount; i++) {
        float left = frame.left + fTextIndent + 12;
        owner->DrawString(be_plain_font->Truncated(fLines[i], frame.right + 1 - left).c_str(),
                          BPoint(left, frame.top + fFirstBaseline + i * fLineSpacing));
    }

    owner->SetViewColor(viewColor);
}
