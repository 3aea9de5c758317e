/*
 * Collects a session's notes up to a bound and counts what goes past it.
 */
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
    // Pushed directly, since AddNote would only count it: a full list ends one line above
    // kMaxNotes.
    if (notes_dropped_ > 0)
        notes.push_back("... and " + std::to_string(notes_dropped_) + " more such messages");
}

void FetchReport::LeaveOnServer(std::string note)
{
    ++left_on_server_;
    AddNote(std::move(note));
}

std::string FetchReport::LeftOnServerDetail() const
{
    return std::to_string(left_on_server_) + (left_on_server_ == 1 ? " message" : " messages") +
           " left on the server (see the lines above)";
}
