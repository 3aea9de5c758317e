#include <mailservice/line/FetchReport.h>

#include <utility>

void FetchReport::AddNote(std::string line)
{
    if (notes.size() < kMaxNotes)
        notes.push_back(std::move(line));
    else
        ++notes_dropped_;
}

void FetchReport::CloseNotes()
{
    if (notes_dropped_ > 0)
        notes.push_back("... and " + std::to_string(notes_dropped_) + " more such messages");
}
