// MessageItem: one entry of the message history, built from a status
// message. It shows up to eight lines — the report text, the file it is
// about, then the message's other string and 32-bit fields — beside one of
// three shared status icons.
//
// The message is only read, and may come from another program (untrusted):
// the item keeps copies of its texts, each line at most kMaxLineBytes and
// all of them together about kMaxTextBytes (a longer line is cut at a
// character and ends in "…"). Drawing cuts each line to the width of the
// item's frame, with "…" where it was cut. The icons are loaded once per
// process from the application's resources and shared by all items; they
// are never freed.
#pragma once

#include <kit/interface/BListItem.h>
#include <kit/support/SupportDefs.h>

#include <cstddef>

class BBitmap;
class BFont;
class BMessage;
class BRect;
class BView;

class MessageItem : public BListItem {
public:
    explicit MessageItem(BMessage* message);
    ~MessageItem() override;

    void DrawItem(BView* owner, BRect frame, bool complete = false) override;
    void Update(BView* owner, const BFont* font) override;

    // Loads the three status icons; does nothing after the first call.
    static void LoadIcons();

    static constexpr int32 kMaxLines = 8;
    static constexpr size_t kMaxLineBytes = 8192;
    static constexpr size_t kMaxTextBytes = 16384;
    // Every line gets at least this much, whatever the lines above it took.
    static constexpr size_t kMinLineBytes = 64;

    int32 CountLines() const { return fLineCount; }
    const char* LineAt(int32 index) const; // null past the line count
    const BBitmap* Icon() const { return fIcon; }
    float TextIndent() const { return fTextIndent; }
    float LineSpacing() const { return fLineSpacing; }
    float FirstLineHeight() const { return fFirstLineHeight; }
    float FirstBaseline() const { return fFirstBaseline; }

    static BBitmap* ErrorIcon;
    static BBitmap* WarningIcon;
    static BBitmap* InfoIcon;

private:
    void AddLine(const char* text);

    char* fLines[kMaxLines]; // owned
    int32 fLineCount;
    size_t fTextBytes; // kept so far, of kMaxTextBytes
    float fTextIndent;
    float fLineSpacing;
    float fFirstLineHeight;
    float fFirstBaseline;
    const BBitmap* fIcon; // shared, not owned
};
