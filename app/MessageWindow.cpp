/*
 * Shows incoming status messages as rows of a scrolling list and passes drops and quit requests on
 * to the application. The rows are allocated here and freed here, either on a clear message or in
 * the destructor.
 */
#include <app/MessageWindow.h>

#include <app/Account.h>
#include <app/MessageItem.h>

#include <kit/app/AppDefs.h>
#include <kit/app/BApplication.h>
#include <kit/app/BMessage.h>
#include <kit/interface/BListView.h>
#include <kit/interface/BScrollView.h>

MessageWindow::MessageWindow(const char* title)
    : BWindow(BRect(50, 50, 350, 200), title, B_DOCUMENT_WINDOW, 0, B_CURRENT_WORKSPACE), fListView(nullptr)
{
    BRect frame = Bounds();
    // The scroll view places its bars outside the list's frame, so the list leaves 14 free at the
    // right and bottom for them.
    frame.right -= 14;
    frame.bottom -= 14;

    fListView = new BListView(frame, "MessageHistory", B_SINGLE_SELECTION_LIST, B_FOLLOW_ALL_SIDES,
                              B_WILL_DRAW | B_NAVIGABLE | B_FRAME_EVENTS);
    BScrollView* scrollView =
        new BScrollView("MessageHistoryScrollView", fListView, B_FOLLOW_ALL_SIDES, 0, true, true, B_NO_BORDER);
    AddChild(scrollView);
}

MessageWindow::~MessageWindow()
{
    // The list view does not own its items; those not cleared by 'clrM'
    // go with the window, once its thread no longer paints them.
    Quit();
    DeleteItems();
}

void MessageWindow::DeleteItems()
{
    int32 count = fListView->CountItems();
    // Items are deleted without being removed, which keeps the indexes valid; MakeEmpty then drops
    // the dangling pointers before anything can paint them.
    for (int32 index = 0; index < count; index++)
        delete fListView->ItemAt(index);
    fListView->MakeEmpty();
}

void MessageWindow::MessageReceived(BMessage* message)
{
    switch (message->what) {
    case kErrorMessage:
    case kWarningMessage:
    case kInfoMessage: {
        fListView->AddItem(new MessageItem(message));
        // Selecting without extending replaces the old selection, so the scroll that follows
        // brings the newest row into view.
        fListView->Select(fListView->CountItems() - 1, false);
        fListView->ScrollToSelection();
        Show();
        break;
    }
    case B_SIMPLE_DATA: {
        BMessage* refs = new BMessage(B_REFS_RECEIVED);
        entry_ref ref;
        for (int32 index = 0; message->FindRef("refs", index, &ref) == B_OK; index++)
            refs->AddRef("refs", &ref);
        if (be_app != nullptr)
            be_app->PostMessage(refs);
        delete refs;
        break;
    }
    case kClearMessage:
        // app::Poll stops going through accounts while this flag is set, so clearing the history
        // lifts that stop as well.
        MailError = false;
        DeleteItems();
        break;
    case B_QUIT_REQUESTED:
        if (be_app != nullptr)
            be_app->PostMessage(B_QUIT_REQUESTED);
        break;
    default: BWindow::MessageReceived(message); break;
    }
}

bool MessageWindow::QuitRequested()
{
    if (be_app == nullptr)
        return true;
    // Once the request is posted the answer is false: the window stays until the application's
    // destructor takes it down.
    return be_app->PostMessage(B_QUIT_REQUESTED) != B_OK;
}
