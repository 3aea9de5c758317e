/*
 * Exercises the storage classes against a real temporary directory and compares what they report
 * with what the system calls say: extended attributes, file types, directory walks, entries, refs,
 * paths and files. Most tests share a fixture that gives each of them a new directory and that
 * directory's resolved path. Attribute tests that need user xattrs first probe for them and skip
 * where the file system has none. Byte counts and statuses travel in one return value for
 * attribute reads and writes, so failures appear there as negated statuses.
 */
#include <kit/storage/BDirectory.h>
#include <kit/storage/BEntry.h>
#include <kit/storage/BFile.h>
#include <kit/storage/BNode.h>
#include <kit/storage/BNodeInfo.h>
#include <kit/storage/BPath.h>
#include <kit/storage/entry_ref.h>

#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

// With a null buffer realpath allocates the result, which is freed here. A path that can't be
// resolved gives an empty string.
std::string Canonical(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    std::string out = resolved ? resolved : "";
    free(resolved);
    return out;
}

// Support depends on the file system, so this tries it out on a file in the very directory the
// test will use and removes the file again. A file that can't be created counts as no support.
bool UserXattrsWork(const std::string& dir)
{
    std::string probe = dir + "/.xattr-probe";
    FILE* f = fopen(probe.c_str(), "w");
    if (f == nullptr)
        return false;
    fclose(f);
    bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
}

class StorageTest : public ::testing::Test {
protected:
    TempDir fDir {"vx-kit-storage-"};
    // The temporary directory's path may itself run through a link, while refs and followed
    // entries come back resolved; expected paths are built from this so that both sides agree.
    std::string Root() const { return Canonical(fDir.path()); }
};

} // namespace

TEST_F(StorageTest, AttributesAreUserXattrs)
{
    if (!UserXattrsWork(fDir.path()))
        GTEST_SKIP() << "the temporary directory's file system has no user xattrs";
    std::string path = fDir.Write("Default", "");
    BNode node(path.c_str());
    ASSERT_EQ(node.InitCheck(), B_OK);

    ASSERT_EQ(node.WriteAttr("username", B_STRING_TYPE, 0, "alice", 5), 5);
    char raw[64] = {};
    ASSERT_EQ(getxattr(path.c_str(), "user.username", raw, sizeof raw), 5);
    EXPECT_STREQ(raw, "alice");

    char buffer[64] = {};
    EXPECT_EQ(node.ReadAttr("username", B_STRING_TYPE, 0, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "alice");
    // Cleared so that the two bytes read are followed by a NUL and can be compared as a string.
    // Offset 2 and length 2 of "alice" give "ic".
    memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(node.ReadAttr("username", B_STRING_TYPE, 2, buffer, 2), 2);
    EXPECT_EQ(std::string(buffer), "ic");
    // Offset 9 lies past the five bytes stored, which is an empty read and not an error.
    EXPECT_EQ(node.ReadAttr("username", B_STRING_TYPE, 9, buffer, sizeof buffer), 0);

    // Reads and writes return a byte count, so a failure comes back negated; RemoveAttr has no
    // count to return and gives the plain status.
    EXPECT_EQ(node.ReadAttr("host", B_STRING_TYPE, 0, buffer, sizeof buffer), -B_ENTRY_NOT_FOUND);
    EXPECT_EQ(node.WriteAttr("host", B_STRING_TYPE, 1, "x", 1), -B_BAD_VALUE);
    EXPECT_EQ(node.RemoveAttr("username"), B_OK);
    EXPECT_EQ(node.RemoveAttr("username"), B_ENTRY_NOT_FOUND);
    EXPECT_EQ(node.WriteAttr("", B_STRING_TYPE, 0, "x", 1), -B_BAD_VALUE);

    // Through a BFile (its descriptor) and through a link (followed).
    BFile file(path.c_str(), B_READ_WRITE);
    ASSERT_EQ(file.InitCheck(), B_OK);
    ASSERT_EQ(file.WriteAttr("host", B_STRING_TYPE, 0, "pop.example", 11), 11);
    ASSERT_EQ(symlink(path.c_str(), fDir.File("link").c_str()), 0);
    entry_ref linkRef;
    ASSERT_EQ(get_ref_for_path(fDir.File("link").c_str(), &linkRef), B_OK);
    BNode viaLink(&linkRef);
    ASSERT_EQ(viaLink.InitCheck(), B_OK);
    // The node reports the target's path, so the attribute read below comes from the file itself
    // and not from the link.
    EXPECT_STREQ(viaLink.Path(), Canonical(path).c_str());
    memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(viaLink.ReadAttr("host", B_STRING_TYPE, 0, buffer, sizeof buffer), 11);
    EXPECT_STREQ(buffer, "pop.example");
}

TEST_F(StorageTest, FileTypeIsTheMimeTypeXattr)
{
    if (!UserXattrsWork(fDir.path()))
        GTEST_SKIP() << "the temporary directory's file system has no user xattrs";
    std::string path = fDir.Write("account", "");
    BNode node(path.c_str());
    BNodeInfo info(&node);
    ASSERT_EQ(info.InitCheck(), B_OK);
    char type[B_MIME_TYPE_LENGTH];
    EXPECT_EQ(info.GetType(type), B_ENTRY_NOT_FOUND);

    ASSERT_EQ(info.SetType("application/x-vnd.qel.vexamund.account"), B_OK);
    char raw[B_MIME_TYPE_LENGTH] = {};
    ASSERT_GT(getxattr(path.c_str(), "user.mime_type", raw, sizeof raw), 0);
    EXPECT_STREQ(raw, "application/x-vnd.qel.vexamund.account");
    ASSERT_EQ(info.GetType(type), B_OK);
    EXPECT_STREQ(type, "application/x-vnd.qel.vexamund.account");

    struct Case {
        std::string stored;
        status_t expected;
    };
    // The length cases sit on either side of the limit. "text/" and B_MIME_TYPE_LENGTH - 6 more
    // characters make B_MIME_TYPE_LENGTH - 1, which leaves room for the closing NUL; one character
    // more does not. A NUL is accepted at the very end of the stored value but not in the middle.
    const std::vector<Case> cases = {
        {std::string("text/plain\0", 11), B_OK}, // with its NUL, as other tools write it
        {"text/pl ain", B_BAD_DATA},
        {"noslash", B_BAD_DATA},
        {"a/b/c", B_BAD_DATA},
        {"", B_BAD_DATA},
        {std::string("text/\0plain", 11), B_BAD_DATA},
        {"text/" + std::string(B_MIME_TYPE_LENGTH - 6, 'x'), B_OK}, // 239 characters
        {"text/" + std::string(B_MIME_TYPE_LENGTH - 5, 'x'), B_BAD_DATA},
        {"text/" + std::string(1000, 'x'), B_BAD_DATA},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(setxattr(path.c_str(), "user.mime_type", c.stored.data(), c.stored.size(), 0), 0);
        // Filled with a visible character so that the empty string expected after a failure must
        // have been written by GetType, and can't be left from the case before.
        memset(type, '#', sizeof type);
        EXPECT_EQ(info.GetType(type), c.expected) << c.stored;
        if (c.expected == B_OK) {
            // c_str() cuts the expected value at its first NUL, so the entry stored with 11 bytes
            // is compared as the 10 characters of "text/plain".
            EXPECT_EQ(std::string(type), std::string(c.stored.c_str()));
        } else {
            EXPECT_EQ(type[0], '\0');
        }
    }
    EXPECT_EQ(info.SetType("not a type"), B_BAD_VALUE);
}

TEST_F(StorageTest, NoXattrSupportIsAClearError)
{
    BNode node("/proc/self/comm"); // writable by its owner, so only the xattr support is missing
    ASSERT_EQ(node.InitCheck(), B_OK);
    char buffer[16];
    EXPECT_EQ(node.ReadAttr("username", B_STRING_TYPE, 0, buffer, sizeof buffer), -B_NOT_SUPPORTED);
    EXPECT_EQ(node.WriteAttr("username", B_STRING_TYPE, 0, "x", 1), -B_NOT_SUPPORTED);
    BNodeInfo info(&node);
    char type[B_MIME_TYPE_LENGTH];
    // GetType returns a status only, so the same failure that ReadAttr gives negated appears here
    // with its plain sign.
    EXPECT_EQ(info.GetType(type), B_NOT_SUPPORTED);
}

TEST_F(StorageTest, DirectoryWalkResolvesLinksAndCountsWithoutMoving)
{
    std::string accounts = fDir.File("Accounts");
    ASSERT_EQ(mkdir(accounts.c_str(), 0700), 0);
    fDir.Write("Accounts/work", "");
    fDir.Write("Accounts/home", "");
    std::string elsewhere = fDir.Write("elsewhere/Default", "");
    ASSERT_EQ(symlink(elsewhere.c_str(), (accounts + "/link-to-default").c_str()), 0);
    ASSERT_EQ(symlink("missing", (accounts + "/dangling").c_str()), 0);

    // The order the file system yields, as readdir sees it.
    std::vector<std::string> order;
    // readdir promises no particular order, so the expected sequence is recorded from the
    // directory itself instead of being written down. The walk below is then compared with it name
    // by name.
    DIR* dir = opendir(accounts.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            order.push_back(e->d_name);
    }
    closedir(dir);
    ASSERT_EQ(order.size(), 4u);

    BDirectory directory(accounts.c_str());
    ASSERT_EQ(directory.InitCheck(), B_OK);
    EXPECT_EQ(directory.CountEntries(), 4);

    std::vector<std::string> seen;
    for (size_t i = 0; i < order.size(); i++) {
        BEntry entry;
        status_t status = directory.GetNextEntry(&entry, true);
        // Repeated after each step: if counting shifted the position, the following GetNextEntry
        // would skip or repeat a name and seen would differ from order.
        EXPECT_EQ(directory.CountEntries(), 4) << "counting moved the walk";
        char name[B_FILE_NAME_LENGTH];
        // A link whose target is missing gives an error when followed, yet the walk has moved past
        // it. An error here therefore doesn't mean the end, which is why the loop counts to
        // order.size() and doesn't stop at the first failure.
        if (order[i] == "dangling") {
            EXPECT_EQ(status, B_ENTRY_NOT_FOUND);
            seen.push_back("dangling");
            continue;
        }
        ASSERT_EQ(status, B_OK) << order[i];
        ASSERT_EQ(entry.GetName(name), B_OK);
        BPath path;
        ASSERT_EQ(entry.GetPath(&path), B_OK);
        if (order[i] == "link-to-default") {
            // Following the link replaces the entry by its target, so neither name nor path
            // mentions "link-to-default"; the name recorded in seen has to come from order.
            EXPECT_STREQ(name, "Default"); // the target's name
            EXPECT_EQ(std::string(path.Path()), Canonical(elsewhere));
            seen.push_back("link-to-default");
        } else {
            EXPECT_EQ(std::string(path.Path()), Root() + "/Accounts/" + name);
            seen.push_back(name);
        }
    }
    EXPECT_EQ(seen, order);
    BEntry end;
    EXPECT_EQ(directory.GetNextEntry(&end, true), B_ENTRY_NOT_FOUND);

    // Without traversal a link is the link itself.
    ASSERT_EQ(directory.Rewind(), B_OK);
    std::vector<std::string> plain;
    BEntry entry;
    // Here the first failure can end the loop, since a dangling link is still a valid entry when
    // it isn't followed. All four names are expected, links included.
    while (directory.GetNextEntry(&entry, false) == B_OK) {
        char name[B_FILE_NAME_LENGTH];
        ASSERT_EQ(entry.GetName(name), B_OK);
        plain.push_back(name);
    }
    EXPECT_EQ(plain, order);

    BDirectory missing(fDir.File("nope").c_str());
    EXPECT_EQ(missing.InitCheck(), B_ENTRY_NOT_FOUND);
    // Accepts zero as well as a negative error; what matters is that a missing directory never
    // reports entries.
    EXPECT_LE(missing.CountEntries(), 0);
    EXPECT_EQ(missing.GetNextEntry(&entry, true), B_ENTRY_NOT_FOUND);
}

TEST_F(StorageTest, EntryForAMissingFileIsSetButDoesNotExist)
{
    entry_ref ref(Root().c_str(), "a.txt");
    BEntry entry(&ref, false);
    // An entry is set once it has a directory and a name; whether the file is there is a separate
    // question that Exists answers.
    EXPECT_EQ(entry.InitCheck(), B_OK);
    EXPECT_FALSE(entry.Exists());
    BPath path;
    ASSERT_EQ(entry.GetPath(&path), B_OK);
    EXPECT_EQ(std::string(path.Path()), Root() + "/a.txt");
    EXPECT_STREQ(path.Leaf(), "a.txt");

    fDir.Write("a.txt", "x");
    // The same object now answers differently, so Exists has to look at the file system on each
    // call and can't keep its first answer.
    EXPECT_TRUE(entry.Exists());
    entry_ref back;
    ASSERT_EQ(entry.GetRef(&back), B_OK);
    EXPECT_EQ(back, ref);

    BEntry unset;
    EXPECT_EQ(unset.InitCheck(), B_NO_INIT);
    EXPECT_FALSE(unset.Exists());
    EXPECT_EQ(unset.GetRef(&back), B_NO_INIT);
}

TEST_F(StorageTest, RefsForPaths)
{
    ASSERT_EQ(mkdir(fDir.File("sub").c_str(), 0700), 0);
    entry_ref ref;
    // The directory part is resolved, so "sub/../sub" becomes "sub", while the leaf "x" need not
    // exist. Further down, a missing directory does fail.
    ASSERT_EQ(get_ref_for_path(fDir.File("sub/../sub/x").c_str(), &ref), B_OK);
    EXPECT_EQ(ref.directory, Root() + "/sub");
    EXPECT_EQ(ref.name, "x");
    EXPECT_EQ(ref.Path(), Root() + "/sub/x");

    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(fDir.path().c_str()), 0);
    // The working directory belongs to the whole process. The result is kept and the directory
    // restored before the result is checked, so a failure can't leave later tests inside a
    // temporary directory.
    status_t relative = get_ref_for_path("sub/y", &ref);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(relative, B_OK);
    EXPECT_EQ(ref.Path(), Root() + "/sub/y");

    EXPECT_EQ(get_ref_for_path("", &ref), B_BAD_VALUE);
    EXPECT_EQ(get_ref_for_path(fDir.File("no-dir/x").c_str(), &ref), B_ENTRY_NOT_FOUND);
    ASSERT_EQ(get_ref_for_path("/etc", &ref), B_OK);
    // The parent is the root here, and joining it with the name must give one slash, not "//etc".
    EXPECT_EQ(ref.Path(), "/etc");
    EXPECT_EQ(ref.set_name("a/b"), B_BAD_VALUE);
}

TEST(BPath, JoinsParentsAndLeaves)
{
    struct Case {
        const char* base;
        const char* append;
        const char* expected;
        const char* leaf;
    };
    const std::vector<Case> cases = {
        {"/opt/vexamund", "Accounts", "/opt/vexamund/Accounts", "Accounts"},
        {"/", "Accounts", "/Accounts", "Accounts"},
        {"/opt/vexamund/", "Accounts", "/opt/vexamund/Accounts", "Accounts"},
        {"/opt/vexamund", "../x/./y", "/opt/vexamund/../x/./y", "y"}, // not normalised
    };
    for (const Case& c : cases) {
        BPath path(c.base);
        ASSERT_EQ(path.InitCheck(), B_OK);
        // False leaves "." and ".." as they are. The constructor further down passes true for the
        // same input, and there "/opt/vexamund/../x/./y" becomes "/opt/x/y".
        ASSERT_EQ(path.Append(c.append, false), B_OK);
        EXPECT_STREQ(path.Path(), c.expected);
        EXPECT_STREQ(path.Leaf(), c.leaf);
    }

    BPath exe("/opt/vexamund/vexamund");
    BPath parent;
    ASSERT_EQ(exe.GetParent(&parent), B_OK);
    EXPECT_STREQ(parent.Path(), "/opt/vexamund");
    ASSERT_EQ(BPath("/opt").GetParent(&parent), B_OK);
    EXPECT_STREQ(parent.Path(), "/");
    // The root is where climbing ends: "/opt" still has "/" as its parent, but "/" has none and
    // says so with an error.
    EXPECT_EQ(BPath("/").GetParent(&parent), B_ENTRY_NOT_FOUND);

    BPath normal("/opt/vexamund", "../x/./y", true);
    EXPECT_STREQ(normal.Path(), "/opt/x/y");

    BPath unset;
    EXPECT_EQ(unset.InitCheck(), B_NO_INIT);
    EXPECT_EQ(unset.Path(), nullptr);
    EXPECT_EQ(unset.Append("x"), B_NO_INIT);
    // Only a relative path can be appended; an absolute one is refused even though the base is
    // valid.
    EXPECT_EQ(exe.Append("/abs"), B_BAD_VALUE);
}

TEST_F(StorageTest, FileIsCreatedPrivateAndReadsBack)
{
    std::string path = fDir.File("data");
    // Without a umask the 0600 checked below must come from BFile itself. The mask is restored
    // right after the file is created, before any ASSERT can leave the test.
    mode_t old = umask(0);
    BFile file(path.c_str(), B_READ_WRITE | B_CREATE_FILE | B_FAIL_IF_EXISTS);
    umask(old);
    ASSERT_EQ(file.InitCheck(), B_OK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(file.Write("hello world", 11), 11);
    char buffer[8] = {};
    // Byte 6 is where "world" starts in "hello world". The buffer has 8 zeroed bytes and 5 are
    // read, so the text is followed by a NUL.
    EXPECT_EQ(file.ReadAt(6, buffer, 5), 5);
    EXPECT_STREQ(buffer, "world");
    off_t size = 0;
    ASSERT_EQ(file.GetSize(&size), B_OK);
    EXPECT_EQ(size, 11);

    // The same flags that created the file now fail, because B_FAIL_IF_EXISTS turns an existing
    // file into an error instead of opening it.
    BFile again(path.c_str(), B_READ_WRITE | B_CREATE_FILE | B_FAIL_IF_EXISTS);
    EXPECT_EQ(again.InitCheck(), EEXIST);
    BFile directory(fDir.path().c_str(), B_READ_ONLY);
    EXPECT_EQ(directory.InitCheck(), EISDIR);
    // A read on a file that never opened must return a negative value, since 0 would look like the
    // end of the file.
    EXPECT_LT(directory.Read(buffer, 1), 0);
}
