// The binder, run by a probe program installed under a prefix the test makes, with fake
// OpenSSL libraries compiled here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "libqzsd/tls_support.h"
#include "support/child.h"

namespace ZINQ_TEST_UNIT {

using namespace tlstest;

namespace {

// Only these four functions are defined, and FAKE_VERSION comes from the compiler's command line,
// so one source serves both fakes. With an old number the binder stops at its version check. With
// a 3.x number it gets past that check and then fails on the entry points the library does not
// define.
constexpr char kFakeCrypto[] = R"(
unsigned long OpenSSL_version_num(void) { return FAKE_VERSION; }
const char *OpenSSL_version(int t) { (void)t; return "fake"; }
unsigned long ERR_get_error(void) { return 0; }
void ERR_error_string_n(unsigned long e, char *b, unsigned long n) { (void)e; (void)b; (void)n; }
)";
constexpr char kFakeSsl[] = "int zinq_fake_ssl;\n";

// A throwaway installation with the program in bin. modulePath() looks at the disk at each call
// and adds prefix/lib only if that directory exists, so it must be called after the libraries are
// made. For prefix /tmp/a it gives /tmp/a/bin/lib, and /tmp/a/bin/lib:/tmp/a/lib once lib is
// there. The cases without re-execution depend on this text being the path the program works out
// for itself.
struct Install {
    std::string prefix;
    std::string modulePath() const
    {
        std::string path = prefix + "/bin/lib";
        if (access((prefix + "/lib").c_str(), F_OK) == 0) path += ":" + prefix + "/lib";
        return path;
    }
};

// Where a library of the case goes.
enum Place { kNowhere, kBinLib, kPrefixLib };
// What it is.
enum Kind { kFakeOld, kFakeNew, kGarbage };

struct ProbeRun {
    int status;
    std::string out, err;
};

// The text in `env` lands among the arguments of the env command, so it may be an assignment or a
// further "-u NAME". The program is started by a relative path from inside the prefix, so it can't
// take its full path from argv[0]. Both outputs go to files in the prefix, and a later run in the
// same prefix overwrites them.
ProbeRun runProbe(const Install &in, const std::string &env, const char *arg = "")
{
    const std::string cmd = "cd '" + in.prefix + "' && env -u ZINQ_REXEC -u QZ_BIN -u QZ_LIB " +
                            env + " ./bin/probe " + arg + " >out 2>err";
    // system() returns a wait status, not an exit code: a program that exits with 1 gives 256 on
    // Linux, which WEXITSTATUS turns back into 1. Any other kind of ending becomes -1, which no
    // case expects.
    const int raw = system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(in.prefix + "/out"),
            readFile(in.prefix + "/err")};
}

bool makeLibraries(const std::string &dir, Kind kind)
{
    if (!run("/", "mkdir -p '" + dir + "'")) return false;
    if (kind == kGarbage)
        return run(dir, "echo garbage > libcrypto.so.3 && echo garbage > libssl.so.3");
    // Both fakes keep the .so.3 file names, so the loader finds them where it looks for OpenSSL 3
    // and only the reported number tells them apart.
    const char *version = kind == kFakeOld ? "0x1000215fUL" : "0x30000000UL";
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // source is complete on disk before cc reads it.
    std::ofstream(dir + "/crypto.c") << kFakeCrypto;
    std::ofstream(dir + "/ssl.c") << kFakeSsl;
    return run(dir, std::string("cc -shared -fPIC -DFAKE_VERSION=") + version +
                        " -Wl,-soname,libcrypto.so.3 -o libcrypto.so.3 crypto.c && "
                        "cc -shared -fPIC -Wl,-soname,libssl.so.3 -o libssl.so.3 ssl.c");
}

TEST(TlsBinder, LoadsChecksAndBindsOpenssl3)
{
    struct Case {
        const char *what;
        Place place;
        // Not used when the place is kNowhere, since no library is made then.
        Kind kind;
        bool presetPath; // LD_LIBRARY_PATH already the module path
        int status;
        const char *out;          // standard output exactly
        std::vector<std::string> err; // lines on standard error, in order ({} for none)
    };
    // "start" is printed at each start of the program, so two of them mean one re-execution. The
    // garbage case shows that a file which is found but cannot be loaded ends the search, even if
    // the system has a usable OpenSSL.
    const Case kCases[] = {
        {"system libraries, re-executed once", kNowhere, kFakeOld, false, 0,
         "start\nstart\nbound OpenSSL 3", {}},
        {"module path already set: no re-execution", kNowhere, kFakeOld, true, 0,
         "start\nbound OpenSSL 3", {}},
        {"OpenSSL 1.0.2 in bin/lib", kBinLib, kFakeOld, true, 1, "start\n",
         {"Opened library {prefix}/bin/lib/libcrypto.so.3", "Wrong SSL version",
          "Error loading shared libraries; exiting"}},
        {"looked up in <prefix>/lib", kPrefixLib, kFakeOld, true, 1, "start\n",
         {"Opened library {prefix}/lib/libcrypto.so.3", "Wrong SSL version"}},
        {"3.x without the entry points", kBinLib, kFakeNew, true, 1, "start\n",
         {"Failed binding entry points in library libcrypto.so.3",
          "Error loading shared libraries; exiting"}},
        {"a library that fails to load stops the search", kBinLib, kGarbage, true, 1, "start\n",
         {"Failed loading library libcrypto.so.3", "Tried paths: {module}",
          "Error loading shared libraries; exiting"}},
    };
    for (const auto &k : kCases) {
        zinqtest::TempDir dir;
        Install in{dir.path()};
        // The program is copied and not linked, because the kernel would resolve a symbolic link
        // to its target and the path reported below would lie outside the prefix.
        ASSERT_TRUE(run(in.prefix, "mkdir -p bin && cp '" ZINQSHIM_PROBE_PATH "' bin/probe"));
        if (k.place == kBinLib) {
            ASSERT_TRUE(makeLibraries(in.prefix + "/bin/lib", k.kind)) << k.what;
        } else if (k.place == kPrefixLib) {
            ASSERT_TRUE(makeLibraries(in.prefix + "/lib", k.kind)) << k.what;
        }
        // Computed after the libraries are in place, because modulePath() depends on whether
        // prefix/lib exists.
        const std::string env = k.presetPath ? "LD_LIBRARY_PATH='" + in.modulePath() + "'"
                                             : "-u LD_LIBRARY_PATH";
        const ProbeRun r = runProbe(in, env);
        EXPECT_EQ(r.status, k.status) << k.what << "\n" << r.err;
        // Compares just the beginning of the output. What follows it on success, the crypto and
        // exe lines, is looked for separately below.
        EXPECT_EQ(r.out.substr(0, strlen(k.out)), k.out) << k.what;
        if (k.status == 0) {
            // The library's own version text, and the program's path as the kernel has it.
            EXPECT_NE(r.out.find("\ncrypto OpenSSL 3"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\nexe " + in.prefix + "/bin/probe\n"), std::string::npos)
                << r.out;
        }
        // Position in standard error after the last line found. Searching from there enforces the
        // order of the lines while allowing other text between them.
        size_t at = 0;
        // The line is taken by value because the markers are replaced in it, the first occurrence
        // of each.
        for (std::string line : k.err) {
            for (auto [marker, value] : {std::pair<std::string, std::string>{"{prefix}", in.prefix},
                                         {"{module}", in.modulePath()}})
                if (auto p = line.find(marker); p != std::string::npos)
                    line.replace(p, marker.size(), value);
            const size_t found = r.err.find(line + "\n", at);
            EXPECT_NE(found, std::string::npos) << k.what << ": " << line << "\n" << r.err;
            // After a miss the position stays where it was, so the remaining lines are still
            // checked and reported.
            if (found != std::string::npos) at = found + line.size();
        }
        if (k.err.empty()) {
            EXPECT_EQ(r.err, "") << k.what;
        }
    }
}

TEST(TlsBinder, UnboundEntryEndsTheProgram)
{
    zinqtest::TempDir dir;
    Install in{dir.path()};
    ASSERT_TRUE(run(in.prefix, "mkdir -p bin && cp '" ZINQSHIM_PROBE_PATH "' bin/probe"));
    // The argument makes the probe call an entry that was never bound. That ends it with status 2,
    // apart from the 1 of a failed load, and the message is compared whole, without a newline at
    // its end.
    const ProbeRun r = runProbe(in, "", "unbound");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Unrecoverable error: an unbound module entry point was invoked.");
}

// The secure daemon links no OpenSSL: it runs on what its binder loads and binds, and ends
// with the binder's texts when that is no OpenSSL 3 or lacks a function the daemon calls.
TEST(TlsBinder, TheSecureDaemonReachesOpensslOnlyThroughTheBinder)
{
    FILE *p = popen("readelf -d '" ZINQ_QZSD_PATH "'", "r");
    std::string dynamic;
    char buffer[512];
    while (p != nullptr && fgets(buffer, sizeof buffer, p) != nullptr) dynamic += buffer;
    if (p != nullptr) pclose(p);
    // Guards the two checks after it: if readelf failed to run, the text would be empty and the
    // searches for libssl and libcrypto would succeed without having looked at anything.
    ASSERT_NE(dynamic.find("NEEDED"), std::string::npos);
    EXPECT_EQ(dynamic.find("libssl"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("libcrypto"), std::string::npos) << dynamic;

    struct Case {
        Kind kind;
        const char *line;
    };
    constexpr Case kCases[] = {
        {kFakeOld, "Wrong SSL version"},
        {kFakeNew, "Failed binding entry points in library libcrypto.so.3"},
    };
    for (const auto &c : kCases) {
        zinqtest::TempDir dir;
        // The daemon binds as the user it becomes when started as root.
        chmod(dir.path().c_str(), 0755);
        Install in{dir.path()};
        // The daemon is installed under the probe's name so that runProbe can start it unchanged.
        ASSERT_TRUE(run(in.prefix, "mkdir -p bin && cp '" ZINQ_QZSD_PATH "' bin/probe"));
        ASSERT_TRUE(makeLibraries(in.prefix + "/bin/lib", c.kind));
        const ProbeRun r = runProbe(in, "LD_LIBRARY_PATH='" + in.modulePath() + "'");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string(c.line) + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Error loading shared libraries; exiting\n"), std::string::npos);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
