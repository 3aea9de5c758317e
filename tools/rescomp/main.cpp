// vexamund-rescomp: builds the resource block of an executable from a
// resource definition file (format: ResourceDefinition.h; block format:
// BResources.h), renders its icons, and attaches a block to an executable.
//
//   vexamund-rescomp DEFINITION -o BLOCKFILE [--png-dir DIR]
//   vexamund-rescomp --attach BLOCKFILE EXECUTABLE
//
// --png-dir writes every icon twice, NAME.png (1x) and NAME@8x.png (each
// pixel an 8x8 square), NAME being the resource name with every character
// other than letters, digits, '.', '-' and '_' turned into '_'.
#include <kit/support/PosixFile.h>
#include <tools/rescomp/BlockWriter.h>
#include <tools/rescomp/IconPng.h>
#include <tools/rescomp/ResourceDefinition.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Also forms the @8x part of the file name, so changing it renames the large PNGs.
constexpr int kDocScale = 8;

// Returns 2 for a wrong command line; failures while working return 1, so scripts can tell them
// apart.
int Usage()
{
    std::fprintf(stderr, "usage: vexamund-rescomp DEFINITION -o BLOCKFILE [--png-dir DIR]\n"
                         "       vexamund-rescomp --attach BLOCKFILE EXECUTABLE\n");
    return 2;
}

// Writes through a temporary file beside path, renamed into place.
status_t WriteFile(const std::string& path, const std::string& bytes)
{
    return posix_file::ReplaceFile(path, bytes.data(), bytes.size(), 0644).error;
}

// Works byte by byte, so "My App/1" becomes "My_App_1" and a two-byte UTF-8 letter becomes two
// underscores. Replacing '/' keeps each icon directly inside the PNG directory.
std::string FileName(const std::string& name)
{
    std::string out;
    for (char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
        out += keep ? c : '_';
    }
    return out;
}

int Attach(const char* blockPath, const char* executable)
{
    std::ifstream in(blockPath, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vexamund-rescomp: cannot read %s\n", blockPath);
        return 1;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    status_t status = BlockWriter::Attach(bytes.str(), executable);
    if (status != B_OK) {
        // B_BAD_VALUE gets its own wording because the system's text would not say that the block
        // file is at fault.
        std::fprintf(stderr, "vexamund-rescomp: cannot attach %s to %s: %s\n", blockPath, executable,
                     status == B_BAD_VALUE ? "not a resource block" : std::strerror(status));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // With any other argument count, a leading --attach reaches the loop below, matches no option
    // there and ends in the usage text.
    if (argc == 4 && std::strcmp(argv[1], "--attach") == 0)
        return Attach(argv[2], argv[3]);

    const char* definition = nullptr;
    const char* output = nullptr;
    const char* pngDir = nullptr;
    for (int i = 1; i < argc; i++) {
        // An option takes the next argument whatever it looks like, and a repeated option keeps
        // its last value. An option without a value, or a second definition, falls through to the
        // usage text.
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            output = argv[++i];
        else if (std::strcmp(argv[i], "--png-dir") == 0 && i + 1 < argc)
            pngDir = argv[++i];
        else if (argv[i][0] != '-' && definition == nullptr)
            definition = argv[i];
        else
            return Usage();
    }
    if (definition == nullptr || output == nullptr)
        return Usage();

    ResourceDefinition parsed;
    // Parsing and building both finish before anything is written, so a bad definition leaves an
    // existing block file untouched.
    if (parsed.ParseFile(definition) != B_OK) {
        std::fprintf(stderr, "%s: %s\n", definition, parsed.Error().c_str());
        return 1;
    }
    std::string block;
    if (BlockWriter::Build(parsed.Items(), &block) != B_OK) {
        std::fprintf(stderr,
                     "%s: resources break the block's rules "
                     "(repeated type and id or name, or too large)\n",
                     definition);
        return 1;
    }
    // The block is written before the icons; if a PNG fails later, the exit code is 1 but the new
    // block file is already in place.
    status_t status = WriteFile(output, block);
    if (status != B_OK) {
        std::fprintf(stderr, "vexamund-rescomp: cannot write %s: %s\n", output,
                     status == B_ERROR ? "write failed" : std::strerror(status));
        return 1;
    }

    if (pngDir != nullptr) {
        // An existing directory is fine, so repeated runs work. mkdir creates one level only; the
        // parent must exist.
        if (mkdir(pngDir, 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "vexamund-rescomp: cannot create %s: %s\n", pngDir, std::strerror(errno));
            return 1;
        }
        for (const ResourceItem& item : parsed.Items()) {
            // The parser requires icons to be at least 1 pixel wide, so zero marks every other
            // kind.
            if (item.iconWidth == 0)
                continue;
            for (int scale : {1, kDocScale}) {
                std::string rgba = IconPng::Render(item.data, item.iconWidth, item.iconHeight, scale);
                // Encode checks the pixel count against the size, so it needs the scaled one: a 32
                // x 32 icon at scale 8 is passed as 256 x 256.
                std::string png = IconPng::Encode(rgba, item.iconWidth * scale, item.iconHeight * scale);
                std::string path = std::string(pngDir) + "/" + FileName(item.name);
                if (scale != 1) {
                    // FileName never yields '@', so an icon named "a@8x" becomes a_8x.png and
                    // cannot collide with the large render of "a".
                    path += '@';
                    path += std::to_string(scale);
                    path += 'x';
                }
                path += ".png";
                // An empty string is how Encode reports failure, so it must not be written out as
                // a PNG.
                if (png.empty() || WriteFile(path, png) != B_OK) {
                    std::fprintf(stderr, "vexamund-rescomp: cannot write %s\n", path.c_str());
                    return 1;
                }
            }
        }
    }
    return 0;
}
