/*
 * Builds one message per drop: a non-null fMessage marks an open drop, and Complete() moves it
 * out, which closes the drop.
 */
#include <kit/interface/DropCollector.h>

#include <kit/app/AppDefs.h>
#include <kit/storage/entry_ref.h>

void DropCollector::Begin()
{
    fMessage = std::make_unique<BMessage>(B_SIMPLE_DATA);
    fCount = 0;
    fSeen = 0;
}

std::unique_ptr<BMessage> DropCollector::AddFile(const char* path)
{
    bool single = fMessage == nullptr;
    if (single)
        Begin();
    // Counted before the path is tried, so a drop whose paths all fail still yields a message.
    fSeen++;
    entry_ref ref;
    if (path != nullptr && fCount < kMaxFiles && get_ref_for_path(path, &ref) == B_OK &&
        fMessage->AddRef("refs", &ref) == B_OK)
        fCount++;
    if (single)
        return Complete();
    return nullptr;
}

std::unique_ptr<BMessage> DropCollector::Complete()
{
    std::unique_ptr<BMessage> message = std::move(fMessage);
    bool hadFiles = fSeen > 0;
    fCount = 0;
    fSeen = 0;
    if (!hadFiles)
        return nullptr;
    return message;
}
