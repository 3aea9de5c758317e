// The client context shared by every TLS connection: one per CA file and
// state of that file, never one for a file that does not load.
#include <mailservice/tls/TlsClientContext.h>
#include <tests/support/TempDir.h>
#include <tests/support/TestCa.h>

#include <kit/mailwire/MailDefs.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// The context, or nullptr with the reason in *error.
std::shared_ptr<TlsClientContext> Shared(const std::string& ca_file, std::string* error)
{
    Result<std::shared_ptr<TlsClientContext>> context = TlsClientContext::Shared(ca_file);
    if (!context.ok()) {
        *error = context.message();
        return nullptr;
    }
    return context.value();
}

} // namespace

TEST(TlsClientContext, OneContextPerCaFileUntilTheFileChanges)
{
    TempDir dir("vx-tlsctx-");
    TestCa first(dir.path());
    std::filesystem::create_directory(dir.File("other"));
    TestCa second(dir.File("other"));
    std::string error;

    auto a = Shared(first.ca_file(), &error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(Shared(first.ca_file(), &error), a);

    auto system = Shared("", &error);
    ASSERT_TRUE(system) << error;
    EXPECT_NE(system, a);
    EXPECT_EQ(Shared("", &error), system);

    auto b = Shared(second.ca_file(), &error);
    ASSERT_TRUE(b) << error;
    EXPECT_NE(b, a);

    // The same path with other contents (replaced by rename, as tools do).
    const std::string path = dir.File("bundle.pem");
    std::filesystem::copy_file(first.ca_file(), path);
    auto before = Shared(path, &error);
    ASSERT_TRUE(before) << error;
    std::filesystem::copy_file(second.ca_file(), path + ".new");
    std::filesystem::rename(path + ".new", path);
    auto after = Shared(path, &error);
    ASSERT_TRUE(after) << error;
    EXPECT_NE(after, before);
    EXPECT_EQ(Shared(path, &error), after);
}

TEST(TlsClientContext, FileThatDoesNotLoadIsRefusedEveryTime)
{
    TempDir dir("vx-tlsctx-");
    const std::string path = dir.File("bundle.pem");
    std::string error;
    EXPECT_FALSE(Shared(path, &error));
    EXPECT_NE(error.find("cannot load CA file"), std::string::npos) << error;
    EXPECT_EQ(TlsClientContext::Shared(path).status(), B_MAIL_ACCESS_ERROR);

    {
        std::ofstream(path) << "not a certificate\n";
    }
    error.clear();
    EXPECT_FALSE(Shared(path, &error));
    EXPECT_NE(error.find("cannot load CA file"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(Shared(path, &error)) << "a failed load was kept";

    // Once the file is good it loads.
    TestCa ca(dir.path());
    std::filesystem::copy_file(ca.ca_file(), path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(Shared(path, &error)) << error;
}
