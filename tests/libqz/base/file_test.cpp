/*
 * Checks the library's file layer on real files in a temporary directory: permissions, error
 * codes, exclusive use, positioned reads and writes, truncation and path resolution. Exclusive use
 * is tried on two levels, against other opens in the same process and against another process that
 * holds a lock on the file. Tests look at the handle's descriptor and stored path directly, and a
 * handle that opened is closed again before its file is opened for exclusive use anew.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "libqz/base/file.h"
#include "support/filelock.h"

namespace ZINQ_TEST_UNIT {

namespace {

namespace fs = std::filesystem;

// ZINQFILE_EXCLUSIVE by itself does not create a missing file, so tests that start without one add
// the create bit.
constexpr zinq_u32 kExclusiveRw = ZINQFILE_CREATE | ZINQFILE_EXCLUSIVE;

// A fresh directory for the test's files.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the Xs, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zinq-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Returns a temporary: path(x).c_str() is good only until the end of the full expression.
    // Tests that use a name for longer keep it in a std::string.
    std::string path(const char *name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(FileTest, CreatesFilesForTheOwnerOnly)
{
    // With no umask the mode bits are just what the open asked for. Under a umask of 077 even a
    // request for 0666 would come out as 0600.
    mode_t saved = umask(0);
    _zinqFileHandle f = nullptr;
    ASSERT_EQ(_zinqFile_Open(&f, path("secret").c_str(), ZINQFILE_CREATE), ZINQ_OK);
    umask(saved);
    struct stat st;
    ASSERT_EQ(fstat(f->file, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fcntl(f->file, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(f->fileName, nullptr); // only files in exclusive use carry their path
    EXPECT_EQ(_zinqFile_Close(f), ZINQ_OK);

    // An existing file keeps its permissions.
    std::ofstream(path("shared")) << "x";
    // Set explicitly, since the mode ofstream gives the file depends on the umask.
    fs::permissions(path("shared"), fs::perms(0644));
    ASSERT_EQ(_zinqFile_Open(&f, path("shared").c_str(), ZINQFILE_CREATE), ZINQ_OK);
    ASSERT_EQ(fstat(f->file, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(_zinqFile_Close(f), ZINQ_OK);
}

TEST_F(FileTest, OpenFailures)
{
    _zinqFileHandle f = nullptr;
    EXPECT_EQ(_zinqFile_Open(&f, nullptr, 0), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqFile_Open(&f, path("missing").c_str(), 0), ZINQ_FILE_NOT_FOUND);
    EXPECT_EQ(_zinqFile_Open(&f, path("missing").c_str(), ZINQFILE_EXCLUSIVE),
              ZINQ_FILE_NOT_FOUND);
    // The failed opens above have left the handle untouched at null.
    EXPECT_EQ(f, nullptr);
    // Root passes the permission check whatever the mode bits say, so the refusal can be seen only
    // as another user.
    if (geteuid() != 0) {
        std::ofstream(path("closed")) << "x";
        fs::permissions(path("closed"), fs::perms::none);
        EXPECT_EQ(_zinqFile_Open(&f, path("closed").c_str(), 0), ZINQ_NOT_PERMITTED);
    }
    // Read-only handles refuse writes.
    std::ofstream(path("ro")) << "abc";
    ASSERT_EQ(_zinqFile_Open(&f, path("ro").c_str(), ZINQFILE_READ_ONLY), ZINQ_OK);
    EXPECT_EQ(_zinqFile_Write(f, 0, "z", 1), ZINQ_IO_FAILED);
    char c = 0;
    EXPECT_EQ(_zinqFile_Read(f, 1, &c, 1), ZINQ_OK);
    EXPECT_EQ(c, 'b');
    EXPECT_EQ(_zinqFile_Close(f), ZINQ_OK);
}

TEST_F(FileTest, ExclusiveUseWithinTheProcess)
{
    std::string name = path("store");
    _zinqFileHandle first = nullptr, second = nullptr;
    ASSERT_EQ(_zinqFile_Open(&first, name.c_str(), kExclusiveRw), ZINQ_OK);
    ASSERT_NE(first->fileName, nullptr);
    EXPECT_EQ(std::string(first->fileName), fs::canonical(name).string());

    // Any name of the same file is refused: a symbolic link, a relative name, bit 16.
    fs::create_symlink(name, path("link"));
    fs::path savedCwd = fs::current_path();
    // The relative names resolve only from inside the directory. The old one is restored below,
    // before TearDown removes this one.
    fs::current_path(dir_);
    const std::string kNames[] = {name, path("link"), "store", "./link"};
    for (const auto &other : kNames) {
        EXPECT_EQ(_zinqFile_Open(&second, other.c_str(), ZINQFILE_EXCLUSIVE), ZINQ_NOT_PERMITTED)
            << other;
        EXPECT_EQ(_zinqFile_Open(&second, other.c_str(), ZINQFILE_EXCLUSIVE_2),
                  ZINQ_NOT_PERMITTED)
            << other;
    }
    fs::current_path(savedCwd);
    EXPECT_EQ(second, nullptr);

    EXPECT_EQ(_zinqFile_Close(first), ZINQ_OK);
    // The same name that was refused a moment ago opens now, so the close has ended the exclusive
    // use.
    ASSERT_EQ(_zinqFile_Open(&second, name.c_str(), ZINQFILE_EXCLUSIVE), ZINQ_OK);
    EXPECT_EQ(_zinqFile_Close(second), ZINQ_OK);
}

TEST_F(FileTest, ExclusiveUseAgainstAnotherProcess)
{
    std::string name = path("store");
    std::ofstream(name) << "data";
    // The child reports over locked whether it got the lock; the parent tells it over release when
    // to go.
    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the parent may have threads.
        int fd = open(name.c_str(), O_RDWR);
        // The zeroed start and length cover the file from its beginning to its end, however far it
        // grows.
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        // F_SETLK fails at once instead of waiting, so the child can report E and not hang.
        char ok = (fd >= 0 && fcntl(fd, F_SETLK, &whole) == 0) ? 'L' : 'E';
        if (write(locked[1], &ok, 1) != 1) _exit(2);
        char done;
        ssize_t ignored = read(release[0], &done, 1);
        (void)ignored;
        // _exit skips the exit handlers and stream buffers copied from the parent, and ending the
        // process drops the lock.
        _exit(0);
    }
    // With its own write end closed, the parent reads end of file, and does not block, if the
    // child dies before it reports.
    close(locked[1]);
    close(release[0]);
    char state = 0;
    ASSERT_EQ(read(locked[0], &state, 1), 1);
    ASSERT_EQ(state, 'L');

    _zinqFileHandle f = nullptr;
    EXPECT_EQ(_zinqFile_Open(&f, name.c_str(), ZINQFILE_EXCLUSIVE), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(f, nullptr);
    // A plain open is not held off.
    ASSERT_EQ(_zinqFile_Open(&f, name.c_str(), 0), ZINQ_OK);
    EXPECT_EQ(_zinqFile_Close(f), ZINQ_OK);

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    // The lock is sure to be gone only once the child has ended, so the wait must come before the
    // next exclusive open.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(locked[0]);
    close(release[1]);
    // The refused open left no table entry behind.
    f = nullptr;
    ASSERT_EQ(_zinqFile_Open(&f, name.c_str(), ZINQFILE_EXCLUSIVE), ZINQ_OK);
    EXPECT_EQ(_zinqFile_Close(f), ZINQ_OK);
}

// Other opens of a file in exclusive use within this process (a refused exclusive one, a plain
// one) and their closing leave it locked against other processes.
TEST_F(FileTest, OtherOpensInTheProcessKeepTheLock)
{
    const std::string name = path("store");
    // POSIX record locks belong to the process and are dropped when it closes any descriptor of
    // the file. Both cases would therefore lose the lock of held if the other open simply closed a
    // descriptor of its own.
    struct Case {
        const char *what;
        zinq_u32 mode;
        zinq_status status;
    };
    const Case cases[] = {
        {"refused exclusive open", ZINQFILE_EXCLUSIVE, ZINQ_NOT_PERMITTED},
        {"plain open and close", 0, ZINQ_OK},
    };
    _zinqFileHandle held = nullptr;
    ASSERT_EQ(_zinqFile_Open(&held, name.c_str(), kExclusiveRw), ZINQ_OK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        _zinqFileHandle other = nullptr;
        ASSERT_EQ(_zinqFile_Open(&other, name.c_str(), c.mode), c.status);
        if (other != nullptr) {
            EXPECT_EQ(_zinqFile_Close(other), ZINQ_OK);
        }
        EXPECT_TRUE(zinqtest::lockedAgainstOtherProcesses(name));
    }
    EXPECT_EQ(_zinqFile_Close(held), ZINQ_OK);
}

TEST_F(FileTest, FailedCloseStillEndsExclusiveUse)
{
    std::string name = path("store");
    _zinqFileHandle f = nullptr;
    ASSERT_EQ(_zinqFile_Open(&f, name.c_str(), kExclusiveRw), ZINQ_OK);
    close(f->file); // the descriptor goes behind the handle's back
    EXPECT_EQ(_zinqFile_Close(f), ZINQ_IO_FAILED);
    // Would be refused if the failed close had left the file marked as in use.
    ASSERT_EQ(_zinqFile_Open(&f, name.c_str(), ZINQFILE_EXCLUSIVE), ZINQ_OK);
    EXPECT_EQ(_zinqFile_Close(f), ZINQ_OK);
}

TEST_F(FileTest, PositionedIoBeyondFourGiB)
{
    std::string name = path("sparse");
    _zinqFileHandle f = nullptr;
    ASSERT_EQ(_zinqFile_Open(&f, name.c_str(), ZINQFILE_CREATE), ZINQ_OK);
    // 5 * 2^30 + 3; cut to 32 bits it would become 2^30 + 3, so a narrowed offset would show in
    // the file size below. The gap before it is a hole that reads as zeros.
    const zinq_u64 far = (zinq_u64{5} << 30) + 3; // past every 32-bit offset
    ASSERT_EQ(_zinqFile_Write(f, far, "tail", 4), ZINQ_OK);
    // Written second but at offset 0, so the place comes from the argument and not from where the
    // last write ended.
    ASSERT_EQ(_zinqFile_Write(f, 0, "head", 4), ZINQ_OK);
    EXPECT_EQ(_zinqFile_Size(name.c_str()), static_cast<zinqoff_t>(far + 4));

    struct ReadCase {
        zinq_u64 offset;
        size_t length;
        zinq_status status;
        const char *bytes; // expected when the read succeeds
    };
    // A read that can't be filled is ZINQ_EOF even when part of it exists: at far + 2 only two of
    // the four bytes are there. The read at far - 2 takes two zeros from the hole and then ta.
    // Offsets from 2^63 up don't fit a signed 64-bit offset and fail as I/O errors.
    const ReadCase kReads[] = {
        {far, 4, ZINQ_OK, "tail"},
        {0, 4, ZINQ_OK, "head"},
        {far - 2, 4, ZINQ_OK, "\0\0ta"},
        {far + 2, 4, ZINQ_EOF, nullptr},
        {far + 4, 1, ZINQ_EOF, nullptr},
        {zinq_u64{1} << 63, 1, ZINQ_IO_FAILED, nullptr},
        {~zinq_u64{0}, 1, ZINQ_IO_FAILED, nullptr},
    };
    for (const auto &c : kReads) {
        char buffer[8] = {};
        EXPECT_EQ(_zinqFile_Read(f, c.offset, buffer, c.length), c.status) << c.offset;
        if (c.bytes != nullptr) {
            // memcmp, because the expected bytes may hold zeros, at which a string comparison
            // would stop.
            EXPECT_EQ(memcmp(buffer, c.bytes, c.length), 0) << c.offset;
        }
    }
    EXPECT_EQ(_zinqFile_Write(f, zinq_u64{1} << 63, "x", 1), ZINQ_IO_FAILED);
    EXPECT_EQ(_zinqFile_Truncate(f, zinq_u64{1} << 63), ZINQ_IO_FAILED);
    EXPECT_EQ(_zinqFile_Size(name.c_str()), static_cast<zinqoff_t>(far + 4));
    EXPECT_EQ(_zinqFile_Close(f), ZINQ_OK);
}

TEST_F(FileTest, TruncateCutsAndExtends)
{
    std::string name = path("t");
    _zinqFileHandle f = nullptr;
    ASSERT_EQ(_zinqFile_Open(&f, name.c_str(), ZINQFILE_CREATE | ZINQFILE_SYNC_WRITES), ZINQ_OK);
    EXPECT_TRUE(fcntl(f->file, F_GETFL) & O_DSYNC);
    ASSERT_EQ(_zinqFile_Write(f, 0, "abcdef", 6), ZINQ_OK);
    EXPECT_EQ(_zinqFile_Sync(f), ZINQ_OK);
    ASSERT_EQ(_zinqFile_Truncate(f, 3), ZINQ_OK);
    EXPECT_EQ(_zinqFile_Size(name.c_str()), 3);
    // Extending fills with zeros; the cut def must not come back.
    ASSERT_EQ(_zinqFile_Truncate(f, 8), ZINQ_OK);
    char buffer[8];
    ASSERT_EQ(_zinqFile_Read(f, 0, buffer, 8), ZINQ_OK);
    EXPECT_EQ(memcmp(buffer, "abc\0\0\0\0\0", 8), 0);
    EXPECT_EQ(_zinqFile_Close(f), ZINQ_OK);

    _zinqFileHandle plain = nullptr;
    ASSERT_EQ(_zinqFile_Open(&plain, name.c_str(), 0), ZINQ_OK);
    EXPECT_FALSE(fcntl(plain->file, F_GETFL) & O_DSYNC);
    EXPECT_EQ(_zinqFile_Close(plain), ZINQ_OK);
    EXPECT_EQ(_zinqFile_Size(path("missing").c_str()), -1);
}

TEST_F(FileTest, ResolvesPaths)
{
    std::ofstream(path("real")) << "x";
    fs::create_symlink(path("real"), path("alias"));
    // Canonical too, as the temporary directory may itself be reached through a link. The cases
    // keep pointers into this string, so it must not change while they are used.
    std::string real = fs::canonical(path("real")).string();
    // sub has to exist for ./sub/../alias to resolve: each part of the path is looked up, not just
    // cancelled against the dots.
    fs::create_directory(dir_ / "sub");
    fs::path savedCwd = fs::current_path();
    fs::current_path(dir_);
    struct PathCase {
        std::string name;
        const char *expected; // NULL: no path
    };
    const PathCase kCases[] = {
        {path("real"), real.c_str()},
        {path("alias"), real.c_str()},
        {"real", real.c_str()},
        {"./sub/../alias", real.c_str()},
        {"./none/../alias", nullptr}, // no directory none
        {"missing", nullptr},
        {"/" + std::string(4095, 'a'), nullptr},
    };
    for (const auto &c : kCases) {
        char *resolved = _zinqFile_ResolvePath(c.name.c_str());
        if (c.expected == nullptr) {
            EXPECT_EQ(resolved, nullptr) << c.name.size();
        } else {
            ASSERT_NE(resolved, nullptr) << c.name;
            EXPECT_STREQ(resolved, c.expected);
        }
        // The resolved path is a heap string that the caller frees; for the cases without a path
        // this is free(nullptr), which does nothing.
        free(resolved);
    }
    fs::current_path(savedCwd);
    EXPECT_EQ(_zinqFile_ResolvePath(nullptr), nullptr);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
