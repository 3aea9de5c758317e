// Every settings example of the README and of vexamund-maild.toml(5) is a
// file the service takes as it stands, and the README's list of the common
// settings shows their real defaults.
#include <mailservice/settings/Settings.h>
#include <mailservice/tls/TlsClientContext.h>
#include <tests/support/TempDir.h>
#include <tests/support/TestCa.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The text of each fenced block that opens with `opening` on a line of its
// own (after any tabs), with the tabs that indent its lines taken off.
std::vector<std::string> FencedBlocks(const std::string& text, const std::string& opening)
{
    // Walks the text line by line with one flag for being inside a block. Collected lines go back
    // out joined with newlines, so each block is a complete settings file of its own.
    std::vector<std::string> blocks;
    std::string block;
    bool inside = false;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        // A last line without a newline runs to the end of the text. `begin` then becomes size() +
        // 1, which ends the loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        line.erase(0, line.find_first_not_of('\t') == std::string::npos ? line.size() : line.find_first_not_of('\t'));
        // The whole line must match, so "```toml" does not open on "```sh". When `opening` is
        // itself "```", the opening and closing fences look alike and only `inside` tells them
        // apart.
        if (!inside && line == opening) {
            inside = true;
            block.clear();
        } else if (inside && line == "```") {
            inside = false;
            blocks.push_back(block);
        } else if (inside) {
            block += line + "\n";
        }
        begin = end + 1;
    }
    // A block is added only at its closing fence, so one still open at the end of the text is
    // dropped.
    return blocks;
}

// Gives each test a temporary HOME holding a real CA certificate, so that a documented example
// naming that file can pass CheckCaFile without touching the user's own settings.
class DocumentedSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("HOME");
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        fOldHome = old ? old : "";
        setenv("HOME", fHome.path().c_str(), 1);
        // The company CA of the man page's example, where it says.
        std::filesystem::create_directories(fHome.File("ca"));
        TestCa ca(fHome.File("ca"));
        fHome.Write(".config/vexamund/company-ca.pem", TempDir::Read(ca.ca_file()));
    }
    void TearDown() override { setenv("HOME", fOldHome.c_str(), 1); }

    Result<Settings> Load(const std::string& text)
    {
        // Each call writes the same maild.toml again, so only the latest text is on disk.
        return Settings::Load(fHome.Write("maild.toml", text, 0600), true, TlsClientContext::CheckCaFile);
    }

    TempDir fHome {"vx-documented-"};
    std::string fOldHome;
};

TEST_F(DocumentedSettings, EveryExampleLoads)
{
    struct Source {
        const char* file;
        const char* opening;
    };
    for (const Source& source :
         {Source {"README.md", "```toml"}, Source {"docs/man/vexamund-maild.toml.5.scd", "```"}}) {
        const std::vector<std::string> blocks =
            FencedBlocks(TempDir::Read(std::string(VX_SOURCE_DIR) + "/" + source.file), source.opening);
        // Without this, a changed fence style would leave nothing to load and the test would pass
        // having checked nothing.
        ASSERT_FALSE(blocks.empty()) << source.file << " shows no settings example";
        for (const std::string& block : blocks) {
            SCOPED_TRACE(std::string(source.file) + ":\n" + block);
            Result<Settings> loaded = Load(block);
            // EXPECT, not ASSERT, so one run reports each example that fails, with its text from
            // the trace.
            EXPECT_TRUE(loaded.ok()) << loaded.message();
        }
    }
}

TEST_F(DocumentedSettings, TheReadmesCommonSettingsShowTheDefaults)
{
    const std::vector<std::string> blocks =
        FencedBlocks(TempDir::Read(std::string(VX_SOURCE_DIR) + "/README.md"), "```toml");
    ASSERT_FALSE(blocks.empty());
    // The common settings are found by position, so a block placed before them must stop the test
    // here and not be compared with the defaults.
    ASSERT_NE(blocks[0].find("max_message_size"), std::string::npos) << "the first block is not the common settings";
    Result<Settings> loaded = Load(blocks[0]);
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    const Settings& shown = loaded.value();
    const Settings defaults = Settings::Defaults();
    // Compared field by field: a setting added to the README's block is checked against its
    // default only once it has a line here.
    EXPECT_EQ(shown.maildir, defaults.maildir);
    EXPECT_EQ(shown.ca_file, defaults.ca_file);
    EXPECT_EQ(shown.keep_on_server, defaults.keep_on_server);
    EXPECT_EQ(shown.connect_timeout_s, defaults.connect_timeout_s);
    EXPECT_EQ(shown.io_timeout_s, defaults.io_timeout_s);
    EXPECT_EQ(shown.min_rate, defaults.min_rate);
    EXPECT_EQ(shown.check_timeout_s, defaults.check_timeout_s);
    EXPECT_EQ(shown.max_message_size, defaults.max_message_size);
}

} // namespace
