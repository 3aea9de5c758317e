/*
 * Turns a request into the message the window takes, stopping at the first part found not to fit.
 * Build collects everything in a local message and copies it out at the end, so on failure the
 * caller's message is untouched and only the problem text is set. File paths pass through
 * RefForPath, which works on the text of the path.
 */
#include <tools/report/ReportRequest.h>

#include <filesystem>
#include <system_error>

namespace {

// An entry_ref for the path, made absolute against the current directory
// and tidied ("a/../b"), without resolving links or needing the file.
bool RefForPath(const std::string& path, entry_ref* ref)
{
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error)
        return false;
    absolute = absolute.lexically_normal();
    // A trailing slash leaves an empty last component: "/a/b/" has no filename, so its parent
    // "/a/b" is used, giving directory "/a" and leaf "b".
    if (!absolute.has_filename())
        absolute = absolute.parent_path();
    std::string leaf = absolute.filename().string();
    std::string directory = absolute.parent_path().string();
    // The root directory ends here, as it has no leaf.
    if (leaf.empty() || leaf == "/" || directory.empty())
        return false;
    *ref = entry_ref(directory.c_str(), leaf.c_str());
    return true;
}

} // namespace

bool SplitAssignment(const std::string& text, std::string* name, std::string* value)
{
    // "A=b=c" gives "A" and "b=c"; "A=" gives an empty value; "=b" is refused.
    size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    *name = text.substr(0, equals);
    *value = text.substr(equals + 1);
    return true;
}

status_t ReportRequest::Build(BMessage* message, std::string* problem) const
{
    BMessage result(what);
    if (what == 'clrM') {
        if (!text.empty() || !file.empty() || hasLine || !strings.empty() || !integers.empty()) {
            *problem = "--clear takes no text, file, line or fields";
            return B_BAD_VALUE;
        }
        *message = result;
        return B_OK;
    }
    // An empty path counts as no file here.
    if (hasLine && file.empty()) {
        *problem = "--line needs --file";
        return B_BAD_VALUE;
    }
    if (result.AddString("message", text.c_str()) != B_OK) {
        *problem = "the report text cannot be sent";
        return B_BAD_VALUE;
    }
    if (!file.empty()) {
        entry_ref ref;
        if (!RefForPath(file, &ref) || result.AddRef("refs", &ref) != B_OK) {
            *problem = "cannot refer to the file '" + file + "'";
            return B_BAD_VALUE;
        }
    }
    if (hasLine)
        result.AddInt32("line", line);
    for (const auto& [name, value] : strings)
        if (result.AddString(name.c_str(), value.c_str()) != B_OK) {
            *problem = "cannot add the field '" + name + "' (a name is used once, for one type)";
            return B_BAD_VALUE;
        }
    for (const auto& [name, value] : integers)
        if (result.AddInt32(name.c_str(), value) != B_OK) {
            *problem = "cannot add the field '" + name + "' (a name is used once, for one type)";
            return B_BAD_VALUE;
        }
    *message = result;
    return B_OK;
}
