// The outbox's pieces without a server: address parsing, the envelope
// block, the smtp setting, and the message as it goes on the wire.
#include <mailservice/outbox/AddressList.h>
#include <mailservice/outbox/Envelope.h>
#include <mailservice/outbox/MessageHeaders.h>
#include <mailservice/outbox/Outbox.h>
#include <mailservice/settings/SmtpUrl.h>
#include <mailservice/smtp/SentRecord.h>
#include <mailservice/smtp/SmtpUpload.h>
#include <tests/support/TempDir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Strings = std::vector<std::string>;

TEST(AddressList, FindsTheAddrSpecsOfAHeaderValue)
{
    struct Case {
        std::string value;
        Strings expected;
    } cases[] = {
        {"bob@example.org", {"bob@example.org"}},
        {"Bob <bob@example.org>", {"bob@example.org"}},
        {"\"Doe, John\" <john@example.org>, bob@example.org (Bob, the builder)",
         {"john@example.org", "bob@example.org"}},
        {"team: carol@example.org, Dave <dave@example.org>;, erin@example.org",
         {"carol@example.org", "dave@example.org", "erin@example.org"}},
        {"undisclosed-recipients:;", {}},
        {"(comment (nested)) x@example.org", {"x@example.org"}},
        {"<@relay.example:route@example.org>", {"route@example.org"}},
        {"\"odd local\"@example.org", {"\"odd local\"@example.org"}},
        {"Bob <bob@example.org>,   , ,", {"bob@example.org"}},
        {"John Doe john@example.org", {"John Doe john@example.org"}}, // not valid, see below
    };
    for (const Case& c : cases)
        EXPECT_EQ(AddressList::Parse(c.value), c.expected) << c.value;
}

// An address ends up between the angle brackets of an SMTP command line, so a CR, LF, other
// control character or angle bracket could end the path early and add a parameter or a second
// command. A space is accepted only inside a quoted local part. The last case is 250 + 5 = 255
// characters and is refused although its shape is fine.
TEST(Envelope, ValidAddressRefusesWhatCouldChangeAnSmtpCommand)
{
    struct Case {
        std::string address;
        bool valid;
    } cases[] = {
        {"bob@example.org", true},
        {"\"odd local\"@example.org", true},
        {"bob@example.org\r\nRCPT TO:<x@y>", false},
        {"bob@example.org\n", false},
        {"bob@exa\tmple.org", false},
        {std::string("bob@exa\0mple.org", 16), false},
        {"bob@example.org\x7f", false},
        {"bob@example.org> SIZE=1", false},
        {"<bob@example.org>", false},
        {"John Doe john@example.org", false},
        {"bob", false},
        {"@example.org", false},
        {"bob@", false},
        {"", false},
        {std::string(250, 'a') + "@b.cd", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Envelope::ValidAddress(c.address), c.valid) << c.address;
}

// The message opens with the same line as the envelope block, so Parse has to stop at the block's
// own end line and not search further for envelope lines. The offset it gives must equal the
// length of the serialized block, which leaves the message byte for byte. Adding bob a second time
// changes nothing: recipients stay unique, in the order first added.
TEST(Envelope, BlockReadsBackExactlyAndFindsTheMessage)
{
    Envelope e;
    e.from = "alice@example.org";
    e.AddRecipient("bob@example.org");
    e.AddRecipient("\"odd local\"@example.org");
    e.AddRecipient("bob@example.org");
    std::string message = "X-Vexamund-Envelope: 1\nSubject: looks like ours\n\nbody\n";
    std::string file = e.Serialize() + message;

    Envelope back;
    size_t offset = 0;
    ASSERT_EQ(Envelope::Parse(file, back, offset), 0);
    EXPECT_EQ(back.from, "alice@example.org");
    EXPECT_EQ(back.recipients, (Strings {"bob@example.org", "\"odd local\"@example.org"}));
    EXPECT_EQ(file.substr(offset), message);
}

// Two kinds of damage are told apart. Content that breaks the format gives EBADMSG: no opening
// line, no recipient, a bare CR inside an address, or an unknown field within the block. A block
// that is good so far but stops before its end line gives ENODATA.
TEST(Envelope, DamagedBlocksAreRefused)
{
    struct Case {
        std::string data;
        int expected;
    } cases[] = {
        {"Subject: no envelope\n\nbody\n", EBADMSG},
        {"X-Vexamund-Envelope: 1\nX-Vexamund-Envelope: end\nbody", EBADMSG}, // no recipient
        {"X-Vexamund-Envelope: 1\nX-Vexamund-Envelope-To: a@b\rRCPT TO:<c@d>\nX-Vexamund-Envelope: end\n", EBADMSG},
        {"X-Vexamund-Envelope: 1\nX-Other: 1\nX-Vexamund-Envelope: end\n", EBADMSG},
        {"X-Vexamund-Envelope: 1\nX-Vexamund-Envelope-To: a@b\n", ENODATA}, // cut short
    };
    for (const Case& c : cases) {
        Envelope e;
        size_t offset = 0;
        EXPECT_EQ(Envelope::Parse(c.data, e, offset), c.expected) << c.data;
    }
}

TEST(SmtpUrl, AcceptsOnlyAHostAndAPort)
{
    struct Case {
        std::string setting;
        bool ok;
        bool tls;
        std::string host;
        // Without a port in the setting the scheme decides: 465 for smtps, 587 for smtp. An
        // explicit port must lie within 1 to 65535, so 0, 70000 and a colon with nothing after it
        // are all refused.
        int port;
        // True for localhost, ::1 and addresses starting with 127, such as 127.8.9.10. The whole
        // host has to match: localhost.example.org is an ordinary remote name.
        bool loopback;
    } cases[] = {
        {"smtps://mail.example.org", true, true, "mail.example.org", 465, false},
        {"smtp://mail.example.org", true, false, "mail.example.org", 587, false},
        {"smtp://127.0.0.1:2525/", true, false, "127.0.0.1", 2525, true},
        {"smtp://127.8.9.10:25", true, false, "127.8.9.10", 25, true},
        {"smtp://localhost:25", true, false, "localhost", 25, true},
        {"smtps://[::1]:4650", true, true, "::1", 4650, true},
        {"smtp://128.0.0.1", true, false, "128.0.0.1", 587, false},
        {"smtp://localhost.example.org", true, false, "localhost.example.org", 587, false},
        {"http://mail.example.org", false, false, "", 0, false},
        {"smtp://user:pw@mail.example.org", false, false, "", 0, false},
        {"smtp://mail.example.org/evil", false, false, "", 0, false},
        {"smtp://mail.example.org:0", false, false, "", 0, false},
        {"smtp://mail.example.org:70000", false, false, "", 0, false},
        {"smtp://mail.example.org:", false, false, "", 0, false},
        {"smtp://", false, false, "", 0, false},
        {"smtps://[::1", false, false, "", 0, false},
        {"mail.example.org", false, false, "", 0, false},
    };
    for (const Case& c : cases) {
        Result<SmtpUrl> parsed = SmtpUrl::Parse(c.setting);
        // Fatal on purpose: if a setting were refused unexpectedly, the code below would ask for a
        // value that does not exist.
        ASSERT_EQ(parsed.ok(), c.ok) << c.setting;
        if (!c.ok) {
            EXPECT_EQ(parsed.status(), EINVAL) << c.setting;
            continue;
        }
        const SmtpUrl& url = parsed.value();
        EXPECT_EQ(url.implicit_tls, c.tls) << c.setting;
        EXPECT_EQ(url.host, c.host) << c.setting;
        EXPECT_EQ(url.port, c.port) << c.setting;
        EXPECT_EQ(url.loopback, c.loopback) << c.setting;
    }
    // The host is stored without brackets, as "::1", so CurlUrl has to put them back; otherwise
    // the colons of the address would run into the port. The name passed in becomes the URL's
    // path, which libcurl uses as the name to greet the server with.
    Result<SmtpUrl> v6 = SmtpUrl::Parse("smtps://[::1]:4650");
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6.value().CurlUrl("me.example"), "smtps://[::1]:4650/me.example");
}

// Everything SmtpUpload makes of `input`, read through a small buffer so
// every line crosses reads.
std::string OnTheWire(const TempDir& dir, const std::string& input)
{
    std::string path = dir.Write("message", input);
    int fd = open(path.c_str(), O_RDONLY);
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and cannot be
    // used in a function that returns a string.
    EXPECT_GE(fd, 0);
    SmtpUpload wire(fd);
    std::string out;
    char buffer[7];
    ssize_t n;
    while ((n = wire.Read(buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    // The loop ends on 0 and on a negative result alike; only 0 means the message was read to its
    // end.
    EXPECT_EQ(n, 0);
    close(fd);
    return out;
}

// Field names match in any case and with blanks before the colon, but only as whole names, so Bccx
// and X-Bcc stay. A dropped field takes its folded lines with it: in the "A: 1" case the line
// holding one blank belongs to Bcc and goes too, and the empty line after it ends the header. From
// there on nothing is dropped. Line ends that are already CRLF are not doubled, a missing last
// newline is not added, and a lone "." passes unchanged.
TEST(SmtpUpload, DropsBccAndOurRefusalNoteAndSendsCrlf)
{
    // A name of 102 characters spans many 7-byte reads, so the decision to keep or drop a field
    // cannot depend on seeing its name in one read.
    std::string longName = "X-" + std::string(100, 'L') + ": kept";
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"To: a@b.c\nBcc: x@y.z\nSubject: s\n\nbody\n", "To: a@b.c\r\nSubject: s\r\n\r\nbody\r\n"},
        {"Bcc: x@y.z,\n  w@y.z,\n\tv@y.z\nSubject: s\n\nb", "Subject: s\r\n\r\nb"},
        {"BCC : x@y.z\nbcc:w@y.z\nTo: a@b.c\n\n", "To: a@b.c\r\n\r\n"},
        {"Subject: s\n\nBcc: stays in the body\n", "Subject: s\r\n\r\nBcc: stays in the body\r\n"},
        {"Bccx: 1\nX-Bcc: 2\n\n", "Bccx: 1\r\nX-Bcc: 2\r\n\r\n"},
        {"A: 1\r\nBcc: x@y.z\r\n \r\n\r\nx\r\n.\r\n", "A: 1\r\n\r\nx\r\n.\r\n"},
        {longName + "\nBcc: " + std::string(200, 'q') + "\n\nz", longName + "\r\n\r\nz"},
        {"To: a@b.c\nBcc: x@y.z", "To: a@b.c\r\n"},
        {"\nBcc: body only\n", "\r\nBcc: body only\r\n"},
        // The service's own note on a refused message, moved back from failed/.
        {"X-Vexamund-Refused: 552 5.3.4 too big\nTo: a@b.c\n\nb", "To: a@b.c\r\n\r\nb"},
        {"To: a@b.c\nx-vexamund-refused : 550 no such\n user here\nSubject: s\n\n", "To: a@b.c\r\nSubject: s\r\n\r\n"},
        {"X-Vexamund-Refusedx: 1\n\nX-Vexamund-Refused: in the body\n",
         "X-Vexamund-Refusedx: 1\r\n\r\nX-Vexamund-Refused: in the body\r\n"},
    };
    TempDir dir;
    for (const Case& c : cases)
        EXPECT_EQ(OnTheWire(dir, c.input), c.expected) << c.input;
}

TEST(Outbox, AddWritesOneCompleteFileAndMoveKeepsIt)
{
    TempDir dir;
    Outbox outbox(dir.File("a/outbox"));
    Outbox sent(dir.File("a/sent"));
    // Starts as true so that the check below proves Add clears it on success.
    bool inputError = true;
    Outbox::AddResult r = outbox.Add("content\n", -1, inputError);
    ASSERT_EQ(r.error, 0);
    EXPECT_FALSE(inputError);
    Strings names;
    ASSERT_EQ(outbox.List(names), 0);
    ASSERT_EQ(names, Strings {r.name});
    EXPECT_EQ(TempDir::Read(outbox.PathOf(r.name)), "content\n");

    // The target of a move is prepared first, whereas Add above ran on an outbox nobody had
    // prepared.
    ASSERT_EQ(sent.Prepare(), 0);
    ASSERT_EQ(outbox.MoveTo(r.name, sent), 0);
    // The vector still holds the name from the first listing, so List must replace its contents
    // and not append to them.
    ASSERT_EQ(outbox.List(names), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(TempDir::Read(sent.PathOf(r.name)), "content\n");
}

// The offset counts bytes of the original file, and one equal to the file's length appends. In the
// large case 150000 bytes come first, then the 10 bytes of the note, then the remaining 50000, so
// the copy has to be right on both sides of the insert for a file of some size.
TEST(Outbox, MoveWithInsertPutsTheTextAtTheOffsetAndRemovesTheOriginal)
{
    TempDir dir("vx-outbox-insert-");
    Outbox outbox(dir.File("outbox")), failed(dir.File("failed"));
    ASSERT_EQ(failed.Prepare(), 0);
    bool inputError = false;
    struct Case {
        std::string file;
        size_t offset;
        std::string expected;
    } cases[] = {
        {"HEAD\nbody\n", 5, "HEAD\nX-Note: 1\nbody\n"},
        {"HEAD\nbody\n", 0, "X-Note: 1\nHEAD\nbody\n"},
        {"HEAD\n", 5, "HEAD\nX-Note: 1\n"}, // at the very end
        {std::string(200000, 'a'), 150000, std::string(150000, 'a') + "X-Note: 1\n" + std::string(50000, 'a')},
    };
    for (const Case& c : cases) {
        Outbox::AddResult added = outbox.Add(c.file, -1, inputError);
        ASSERT_EQ(added.error, 0);
        EXPECT_EQ(outbox.MoveWithInsert(added.name, failed, c.offset, "X-Note: 1\n"), 0);
        EXPECT_EQ(TempDir::Read(failed.PathOf(added.name)), c.expected) << c.offset;
        EXPECT_NE(access(outbox.PathOf(added.name).c_str(), F_OK), 0);
    }
}

TEST(Outbox, ProbeWritableSaysWhyAQueueCannotBeChanged)
{
    TempDir dir("vx-outbox-probe-");
    Outbox outbox(dir.File("outbox"));
    ASSERT_EQ(outbox.Prepare(), 0);
    EXPECT_EQ(outbox.ProbeWritable(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("outbox/cur"))) << "the probe file stayed behind";
    Outbox missing(dir.File("no-such-outbox"));
    // Probing reports a missing queue and does not create it.
    EXPECT_EQ(missing.ProbeWritable(), ENOENT);
}

TEST(SentRecord, HoldsNamesAcrossLoadsAndReadsOnlyWhatAQueueFileCanBeNamed)
{
    TempDir dir("vx-sent-record-");
    SentRecord record(dir.File("state"));
    EXPECT_EQ(record.Load(), 0); // no file yet
    EXPECT_TRUE(record.Names().empty());
    EXPECT_EQ(record.Add("1.M1P1Q1R1.host"), 0);
    EXPECT_EQ(record.Add("2.M2P2Q2R2.host"), 0);
    // Names are held one per line and stand for files in a queue folder, so a name with a slash or
    // a leading dot is refused before it gets into the record.
    EXPECT_EQ(record.Add("../escape"), EINVAL);
    EXPECT_EQ(record.Add(".hidden"), EINVAL);
    struct stat st;
    ASSERT_EQ(stat(record.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second object on the same directory sees only what reached the disk.
    SentRecord again(dir.File("state"));
    EXPECT_EQ(again.Load(), 0);
    EXPECT_EQ(again.Names(), (std::set<std::string> {"1.M1P1Q1R1.host", "2.M2P2Q2R2.host"}));
    EXPECT_EQ(again.Remove("1.M1P1Q1R1.host"), 0);
    EXPECT_EQ(TempDir::Read(record.Path()), "2.M2P2Q2R2.host\n");

    // Hand-edited or damaged: only usable names count.
    dir.Write("state/outbox-sent", "ok.name\n\n../x\n.dot\nsub/dir\n" + std::string(300, 'n') + "\nlast");
    // The empty line, the names with a slash or leading dot and the 300-character name are skipped
    // without failing the load. "last" counts although no newline follows it.
    EXPECT_EQ(again.Load(), 0);
    EXPECT_EQ(again.Names(), (std::set<std::string> {"ok.name", "last"}));

    // Bounded: a record over 1 MiB is refused, and so is one that is not a file.
    dir.Write("state/outbox-sent", std::string(SentRecord::kMaxBytes + 1, 'x'));
    EXPECT_EQ(again.Load(), EFBIG);
    // A failed load leaves the set empty; the two names from the load before must not linger.
    EXPECT_TRUE(again.Names().empty());
    ASSERT_EQ(unlink(record.Path().c_str()), 0);
    // The old file has to go first, since mkfifo fails on an existing path. Opening a FIFO for
    // reading normally blocks until a writer comes, so Load must refuse it without waiting.
    ASSERT_EQ(mkfifo(record.Path().c_str(), 0600), 0);
    EXPECT_EQ(again.Load(), EINVAL);

    SentRecord nowhere("");
    EXPECT_EQ(nowhere.Load(), 0);
    EXPECT_EQ(nowhere.Add("1.M1P1Q1R1.host"), EINVAL);
}

// A message the server took that cannot leave the outbox is recorded, or
// the next run sends it again: the record makes a state_dir that is not
// there yet, parents included, as private as the service's other state.
TEST(SentRecord, AStateDirWithMissingParentsIsMadePrivate)
{
    TempDir dir("vx-sent-record-");
    const std::string state = dir.File("local/state/vexamund");
    SentRecord record(state);
    EXPECT_EQ(record.Load(), 0);
    // With no umask, the modes checked below are the ones the record asked for itself; a strict
    // umask such as 077 would make even a careless 0777 look private.
    mode_t old = umask(0);
    int added = record.Add("1.M1P1Q1R1.host");
    // The umask belongs to the whole process, so it is restored before the ASSERT, which could
    // leave the test early.
    umask(old);
    ASSERT_EQ(added, 0);
    EXPECT_EQ(TempDir::Read(record.Path()), "1.M1P1Q1R1.host\n");
    for (const std::string& made : {dir.File("local"), dir.File("local/state"), state}) {
        struct stat st;
        ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
}

} // namespace
