// MessageWindow: the history window. It turns every status message it
// receives ('infM', 'wrnM', 'errM') into a list entry, clears the list on
// 'clrM', forwards files dropped on it to the application, and turns
// closing it into a quit request for the whole application.
//
// Status messages may come from any thread or program; they are handled on
// the window's own thread in arrival order.
#pragma once

#include <kit/interface/BWindow.h>

class BListView;

constexpr uint32 kClearMessage = 'clrM';
// Other programs post this code: its number never changes (the first
// character in the most significant byte).
static_assert(kClearMessage == 0x636C724D, "'clrM' is c l r M, most significant byte first");

class MessageWindow : public BWindow {
public:
    explicit MessageWindow(const char* title);
    ~MessageWindow() override;

    void MessageReceived(BMessage* message) override;
    // Asks the application to quit; true only when that could not be asked.
    bool QuitRequested() override;

    // The history list (owned by the window's view tree). Touch it only on
    // the window's thread or with the window locked.
    BListView* ListView() const { return fListView; }

private:
    // Destroys every item (the list does not own them), then empties the list.
    void DeleteItems();

    BListView* fListView;
};
