// SPDX-License-Identifier: LGPL-2.1-or-later
// ondrave-webcam run as a process: its command line, its patterns as a
// consumer sees them, raw input, and the -- COMMAND mode.

#include <gtest/gtest.h>

#include <filesystem>

#include "ondrave/test_pattern.h"
#include "support.h"

using namespace owc_test;
namespace fs = std::filesystem;

namespace {

// Runs the built executable as a separate process and judges it from outside: by exit status, by
// the text on stdout and stderr, and by the socket file it binds. Cases that need just the outcome
// call run, which comes back once the process has ended. Cases that look at frames hold a child,
// wait for a consumer to connect, read, then signal the child and wait for it before checking its
// output and the removed socket. Tests that look for a socket by a fixed name do so in a temp_dir
// of their own, so that name cannot meet a source elsewhere on the machine.
const std::string kCli = OWC_CLI_PATH;

// The first newline must also be the last character: "a\n" passes, "a\nb\n" fails because the
// first newline is at 1 and not at 3. The empty string is ruled out first, since back() on it is
// undefined.
bool one_line(const std::string &s) {
    return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

// Connects once the source listens (the file appears at bind, a moment
// before listen, just as the library's connect retry expects).
bool open_when_ready(consumer &c, const std::string &path) {
    // A failed open is just a reason to try again here. Callers assert the result, since what they
    // do next needs a connection.
    return eventually([&] { return c.open(path); });
}

// Fills the file with bytes of 0x10 plus the index of their frame, so a single byte tells which
// frame it came from. The count is a double to allow a cut-off last frame: 1.5 frames of 6144
// bytes give 9216 bytes, 6144 of 0x10 and then 3072 of 0x11. A count of 0 leaves an empty file.
std::string write_frames(const temp_dir &dir, const std::string &name, size_t frame_size, double frames) {
    std::string path = dir / name;
    std::ofstream f(path, std::ios::binary);
    size_t total = size_t(double(frame_size) * frames);
    for (size_t i = 0; i < total; ++i)
        f.put(char(0x10 + i / frame_size));
    // The stream is flushed and closed as the function returns, so a process started afterwards
    // reads the complete file.
    return path;
}

}  // namespace

// Status 2 is kept for a refused command line; failures met later, such as an input file that
// cannot be opened, exit with 1 in the tests below.
TEST(Cli, BadCommandLinesExitTwoWithOneLine) {
    struct row {
        std::vector<std::string> args;
        const char *message;
    };
    // Already over the limit before the socket's file name is added: a Unix socket path on Linux
    // holds 107 characters and a terminating zero.
    const std::string long_dir(120, 'd');
    // The message is a substring of the error, so a row with a bare option name accepts any
    // wording that names the option. The odd width is tried both with the default format and with
    // yu12, the odd height with nv12, whose chroma is halved vertically too.
    const row rows[] = {
        {{"--size", "abc"}, "--size"},
        {{"--size", "0x0"}, "--size"},
        {{"--size", "641x480"}, "bad --size '641x480': the width must be even"},
        {{"--size", "641x480", "--format", "yu12"}, "bad --size '641x480': the width must be even"},
        {{"--size", "99999x480"}, "--size"},
        {{"--size", "640x481", "--format", "nv12"}, "bad --size '640x481': the height must be even for NV12 and YU12"},
        {{"--fps", "0"}, "--fps"},
        {{"--fps", "30/0"}, "--fps"},
        {{"--fps", "x"}, "--fps"},
        {{"--fps", "5000"}, "at most 1000"},
        {{"--format", "rgb24"}, "--format"},
        {{"--pattern", "plaid"}, "--pattern"},
        {{"--pattern", "solid:GG0000"}, "six hex digits"},
        {{"--pattern", "solid:12345"}, "six hex digits"},
        {{"--device", "256"}, "--device"},
        {{"--device", "-1"}, "--device"},
        {{"--device", "x"}, "--device"},
        {{"--frames", "0"}, "--frames"},
        {{"--frames", "ten"}, "--frames"},
        {{"--socket-dir", ""}, "--socket-dir"},
        {{"--socket-dir", long_dir}, "exceed 107"},
        {{"--input", ""}, "--input"},
        {{"--loop"}, "--loop needs --input"},
        {{"--input", "-", "--loop"}, "standard input"},
        {{"--input", "f.raw", "--pattern", "bars"}, "exclude"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-v"}, "unexpected argument"},
        {{"--quiet=yes"}, "takes no value"},
        {{"--size"}, "needs a value"},
        {{"serve"}, "unexpected argument 'serve'"},
        {{"--"}, "followed by a command"},
        {{"--library", ""}, "--library"},
        {{"--library", "/x/libondrave-webcam.so"}, "--library is for -- COMMAND"},
        {{"--no-source"}, "--no-source is for -- COMMAND"},
        {{"--no-source", "--size", "640x480", "--", "true"}, "--size describes frames"},
        {{"--name", "Desk Cam"}, "needs --pipewire"},
        {{"--pipewire", "--name", ""}, "--name"},
        {{"--pipewire", "--name", "two\nlines"}, "one line"},
        {{"--pipewire", "--no-source", "--", "true"}, "--no-source serves nothing"},
        {{"--no-source", "--pattern", "bars", "--", "true"}, "--pattern describes frames"},
    };
    for (const row &r : rows) {
        std::vector<std::string> args{kCli};
        args.insert(args.end(), r.args.begin(), r.args.end());
        SCOPED_TRACE(testing::PrintToString(r.args));
        run_result res = run(args);
        EXPECT_EQ(res.status, 2);
        EXPECT_TRUE(one_line(res.err)) << res.err;
        // rfind with position 0 can match only at the start, which makes this a test for the
        // prefix.
        EXPECT_EQ(res.err.rfind("ondrave-webcam: ", 0), 0u) << res.err;
        EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
        EXPECT_EQ(res.out, "");
    }
}

// Output that was asked for exits with 0 and goes to stdout, the reverse of the usage errors
// above, which must leave stdout empty.
TEST(Cli, HelpAndVersionGoToStdout) {
    run_result help = run({kCli, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--pattern"), std::string::npos);
    run_result version = run({kCli, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("ondrave-webcam ", 0), 0u);
    EXPECT_TRUE(one_line(version.out));
}

// What a consumer sees of the served pattern: the advertised format, and
// frames whose band carries the sequence number they were published with.
TEST(Cli, ServesPatternFramesThatCarryTheirNumber) {
    struct row {
        const char *format;
        uint32_t fourcc;
        const char *pattern;
        bool quiet;
    };
    const row rows[] = {
        {"yuyv", OWC_FOURCC_YUYV, "bars", false},
        {"nv12", OWC_FOURCC_NV12, "checker", true},
        {"yu12", OWC_FOURCC_YU12, "solid:00FF00", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        // Declared before the child and the consumer, so it is destroyed after both of them.
        temp_dir dir;
        std::vector<std::string> args{kCli,    "--socket-dir", dir.path(), "--device", "5",         "--size", "160x120",
                                      "--fps", "200/1",        "--format", r.format,   "--pattern", r.pattern};
        if (r.quiet)
            args.push_back("--quiet");
        child cli(args);
        consumer c;
        ASSERT_TRUE(open_when_ready(c, dir / "ondrave_webcam5.sock"));
        EXPECT_EQ(c.config.width, 160u);
        EXPECT_EQ(c.config.height, 120u);
        EXPECT_EQ(c.config.pixelformat, r.fourcc);
        EXPECT_EQ(c.config.fps_num, 200u);
        EXPECT_EQ(c.config.fps_den, 1u);
        // Waits for a few frames, so that the number read below comes from a running sequence. The
        // source keeps publishing, so the frame read may be later than 3; that is why its band is
        // compared with f.seq and not with a constant.
        ASSERT_TRUE(eventually([&] { return c.latest_seq() >= 3; }));
        consumer::frame f;
        ASSERT_TRUE(c.read_latest(f));
        EXPECT_EQ(f.data.size(), c.config.sizeimage);
        // The number is decoded from the pixels with the advertised stride, so a wrong format,
        // stride or plane layout would show here as well as a wrong number.
        EXPECT_EQ(owc_pattern_frame_number(f.data.data(), 160, 120, r.fourcc, c.config.bytesperline), f.seq);

        // The signal must lead to an orderly exit with status 0. The socket is looked for only
        // after wait, because until the process has ended it may still be there.
        cli.signal(SIGTERM);
        run_result res = cli.wait();
        EXPECT_EQ(res.status, 0);
        EXPECT_FALSE(exists(dir / "ondrave_webcam5.sock"));
        if (r.quiet)
            EXPECT_EQ(res.err, "");
        else  // not a terminal: the start line, but no status line
            EXPECT_TRUE(one_line(res.err) && res.err.find("serving /dev/video5") != std::string::npos) << res.err;
    }

    // No consumer connects here, so the frame limit has to be reached by publishing alone. Without
    // --device the socket is that of device 0.
    temp_dir dir;
    run_result limited = run({kCli, "--socket-dir", dir.path(), "--frames", "3", "--fps", "100", "--quiet"});
    EXPECT_EQ(limited.status, 0);
    EXPECT_FALSE(exists(dir / "ondrave_webcam0.sock"));
}

TEST(Cli, RawInputFramesArePublishedAsTheyAre) {
    temp_dir dir;
    // Two bytes per pixel, as in packed YUYV: 6144 bytes. No --format is given below, so this
    // relies on the default format having that size.
    const size_t frame = 64 * 48 * 2;
    std::string three = write_frames(dir, "three.raw", frame, 3);
    child cli(
        {kCli, "--socket-dir", dir.path(), "--size", "64x48", "--fps", "100", "--input", three, "--loop", "--quiet"});
    consumer c;
    ASSERT_TRUE(open_when_ready(c, dir / "ondrave_webcam0.sock"));
    // Sequence numbers start at 1, so 0 stands for no frame seen yet.
    uint64_t checked = 0, last = 0;
    ASSERT_TRUE(eventually([&] {  // past the end of the file: it loops
        consumer::frame f;
        // The latest frame can be the same one on two reads, and frames can be missed between
        // reads, so only a changed number counts and the expected content is worked out from the
        // number itself.
        if (c.read_latest(f) && f.seq != last) {
            last = f.seq;
            ++checked;
            EXPECT_EQ(f.data.size(), frame);
            // Frame 1 carries 0x10 and frame 3 carries 0x12; frame 4 is (4 - 1) % 3 = 0, so 0x10
            // again from the second pass. Checking the first and the last byte catches a frame
            // that straddles two frames of the file.
            EXPECT_EQ(f.data.front(), uint8_t(0x10 + (f.seq - 1) % 3)) << f.seq;
            EXPECT_EQ(f.data.back(), uint8_t(0x10 + (f.seq - 1) % 3)) << f.seq;
        }
        // The file holds three frames, so a number above 4 can only come from a repeat.
        return last > 4 && checked >= 2;
    }));
    cli.signal(SIGINT);
    EXPECT_EQ(cli.wait().status, 0);

    // Without --loop, standard input is published once and the source stops.
    std::string pipe_cmd =
        "cat " + three + " | " + kCli + " --socket-dir " + dir.path() + " --size 64x48 --fps 200 --input - --quiet";
    // The status of a pipeline is that of its last command, here the CLI and not cat. The
    // directory can be used again because the looping source has already been waited for.
    run_result once = run({"/bin/sh", "-c", pipe_cmd});
    EXPECT_EQ(once.status, 0) << once.err;
}

TEST(Cli, ShortOrMissingInputIsAnError) {
    temp_dir dir;
    const size_t frame = 64 * 48 * 2;
    // One whole frame and half of a second, 9216 bytes in all.
    std::string short_file = write_frames(dir, "short.raw", frame, 1.5);
    std::string empty = write_frames(dir, "empty.raw", frame, 0);
    std::string base = kCli + " --socket-dir " + dir.path() + " --size 64x48 --fps 200 --quiet ";
    struct row {
        std::string shell;
        const char *message;
    };
    // A file is judged by its size, and an empty one is refused although 0 is a multiple of the
    // frame size. A pipe has no size to check, so the fault shows at the second frame, after 3072
    // of its 6144 bytes.
    const row rows[] = {
        {base + "--input " + short_file, "not a whole number"},
        {base + "--input " + empty, "not a whole number"},
        {"cat " + short_file + " | " + base + "--input -", "short frame (3072 of 6144 bytes)"},
        {base + "--input " + dir.path() + "/missing.raw", "cannot open input"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.shell);
        run_result res = run({"/bin/sh", "-c", r.shell});
        EXPECT_EQ(res.status, 1);
        EXPECT_TRUE(one_line(res.err)) << res.err;
        EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
        // Holds for the piped row too, where a whole frame precedes the short one.
        EXPECT_FALSE(exists(dir / "ondrave_webcam0.sock"));
    }
}

// -- COMMAND: the library goes first in LD_PRELOAD, the device variables
// point at the source, the exit status is the command's, and the private
// socket directory is gone afterwards. A stand-in library sits at
// ../lib/libondrave-webcam.so next to a copy of the executable.
TEST(Cli, RunsACommandWithThePreloadLibrary) {
    temp_dir tree;
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "lib");
    fs::copy_file(kCli, tree / "bin/ondrave-webcam");
    fs::copy_file(OWC_FAKE_PRELOAD, tree / "lib/libondrave-webcam.so");
    const std::string cli = tree / "bin/ondrave-webcam";
    // LD_PRELOAD is compared as exact text below, so symlinks in the temporary path have to be
    // resolved in the expected value too.
    const std::string lib = fs::canonical(tree / "lib/libondrave-webcam.so");
    // The caller's own LD_PRELOAD entry. It is the same library under its original path, so the
    // two entries can be told apart and their order checked.
    const std::string other = OWC_FAKE_PRELOAD;
    temp_dir given;

    struct row {
        std::vector<std::string> options;
        std::string script;
        int status;
    };
    const std::string show = "echo \"$LD_PRELOAD|$ONDRAVE_WEBCAM_DEVICE|$ONDRAVE_WEBCAM_SOCKET_PATH\"; ";
    // Exit 99 keeps a missing socket apart from the expected 7. The shell that kills itself is
    // reported the way shells report a death by signal: 128 + 9 = 137.
    const row rows[] = {
        {{"--device", "4"},
         show + "test -S \"$ONDRAVE_WEBCAM_SOCKET_PATH/ondrave_webcam4.sock\" || exit 99; exit 7",
         7},
        {{"--socket-dir", given.path()}, show + "test -S \"$ONDRAVE_WEBCAM_SOCKET_PATH/ondrave_webcam0.sock\"", 0},
        // After its frames the source stays up for the command.
        {{"--frames", "2", "--fps", "100"},
         show + "sleep 0.3; test -S \"$ONDRAVE_WEBCAM_SOCKET_PATH/ondrave_webcam0.sock\"",
         0},
        {{}, show + "kill -9 $$", 128 + SIGKILL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.script);
        std::vector<std::string> args{cli, "--quiet"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.insert(args.end(), {"--", "/bin/sh", "-c", r.script});
        // A sanitized build of the CLI tolerates the stand-in preloaded before its runtime.
        run_result res = run(args, {"LD_PRELOAD=" + other, "ASAN_OPTIONS=verify_asan_link_order=0"});
        EXPECT_EQ(res.status, r.status) << res.err;
        // The script prints three fields as "preload|device|directory". The first ends at the
        // first bar, the last begins after the last bar, and the device lies between them.
        std::string preload = res.out.substr(0, res.out.find('|'));
        EXPECT_EQ(preload, lib + ":" + other);
        std::string dir = res.out.substr(res.out.rfind('|') + 1);
        dir.pop_back();  // newline
        std::string device = res.out.substr(res.out.find('|') + 1);
        // Looks at the first option only, so a row that sets --device has to put it first; the
        // other rows expect device 0.
        EXPECT_EQ(device.substr(0, device.find('|')), r.options.size() && r.options[0] == "--device" ? "4" : "0");
        if (r.options.size() && r.options[0] == "--socket-dir") {
            EXPECT_EQ(dir, given.path());
            // A directory named by the caller has to outlive the command, unlike the private one.
            EXPECT_TRUE(exists(given.path()));
        } else {
            EXPECT_FALSE(exists(dir)) << dir;  // the private directory is cleaned up
        }
    }

    // 127 is the status shells use for a command that is not found; no shell is involved here, so
    // it comes from the CLI itself.
    run_result missing = run({cli, "--quiet", "--", "/nonexistent/command"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_TRUE(one_line(missing.err)) << missing.err;
}

// --no-source: the command runs preloaded against the caller's own source,
// with the device variables from the options or else from the caller, and
// this command serves nothing.
TEST(Cli, NoSourceLeavesTheDeviceToTheSourceThatServes) {
    temp_dir tree, given;
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "lib");
    fs::copy_file(kCli, tree / "bin/ondrave-webcam");
    fs::copy_file(OWC_FAKE_PRELOAD, tree / "lib/libondrave-webcam.so");
    const std::string lib = fs::canonical(tree / "lib/libondrave-webcam.so");
    // The listing follows the three fields, so any file in the socket directory would add to the
    // output and fail the exact comparison.
    const std::string show =
        "echo \"$LD_PRELOAD|$ONDRAVE_WEBCAM_DEVICE|$ONDRAVE_WEBCAM_SOCKET_PATH\"; ls \"$ONDRAVE_WEBCAM_SOCKET_PATH\"";
    struct row {
        std::vector<std::string> options;
        std::string out;
    };
    // Both rows run with device 7 in the environment: the option turns it into 5, and without
    // options 7 is passed on. No LD_PRELOAD is given, so the library stands alone, without a colon
    // and a second path.
    const row rows[] = {
        {{"--device", "5", "--socket-dir", given.path()}, lib + "|5|" + given.path() + "\n"},
        {{}, lib + "|7|" + given.path() + "\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.options));
        std::vector<std::string> args{tree / "bin/ondrave-webcam", "--no-source"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.insert(args.end(), {"--", "/bin/sh", "-c", show});
        run_result res = run(args, {"ONDRAVE_WEBCAM_DEVICE=7", "ONDRAVE_WEBCAM_SOCKET_PATH=" + given.path(),
                                    "ASAN_OPTIONS=verify_asan_link_order=0"});
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out, r.out);  // an empty directory: no socket of ours
        // The absent source is reported, but the command still runs and its status of 0 is kept.
        EXPECT_NE(res.err.find("no frame source at " + given.path() + "/ondrave_webcam"), std::string::npos) << res.err;
    }
}

// Copied away from its library, the command says where it looked and how
// to point it at the library; --library and ONDRAVE_WEBCAM_LIBRARY do so
// (--library first), and the path preloaded is absolute.
TEST(Cli, FindsThePreloadLibraryWhereItIsToldOrSaysWhereItLooked) {
    temp_dir tree;
    fs::create_directories(tree / "bin");
    fs::copy_file(kCli, tree / "bin/ondrave-webcam");
    const std::string cli = tree / "bin/ondrave-webcam";
    const std::string lib = fs::canonical(OWC_FAKE_PRELOAD);
    fs::create_symlink(lib, tree / "elsewhere.so");
    // Goes through both ".." and a symlink, while the rows expect the canonical path, so making
    // the path absolute without resolving it would not be enough.
    const std::string via_link = tree / "bin/../elsewhere.so";

    struct row {
        std::vector<std::string> options;
        std::vector<std::string> env;
        int status;
        // On success only the first entry is used, as the whole of stdout; on failure every entry
        // must occur in the error.
        std::vector<std::string> said;  // in the one line on stderr, or the preloaded path on stdout
    };
    const std::string looked = "looked at " + tree.path() + "/lib/libondrave-webcam.so";
    // The fourth row sets both, with a variable that names no file, so it passes only if the
    // option wins. The last row names a directory, which exists but must not be taken for a
    // library.
    const row rows[] = {
        {{}, {}, 1, {looked, "--library PATH", "ONDRAVE_WEBCAM_LIBRARY=PATH"}},
        {{"--library", via_link}, {}, 0, {lib}},
        {{}, {"ONDRAVE_WEBCAM_LIBRARY=" + via_link}, 0, {lib}},
        {{"--library", lib}, {"ONDRAVE_WEBCAM_LIBRARY=/nonexistent.so"}, 0, {lib}},
        {{"--library", "/nonexistent.so"}, {}, 1, {"looked at /nonexistent.so (from --library)"}},
        {{}, {"ONDRAVE_WEBCAM_LIBRARY=" + tree.path()}, 1, {"(from ONDRAVE_WEBCAM_LIBRARY)"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.options) + testing::PrintToString(r.env));
        std::vector<std::string> args{cli, "--quiet"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.insert(args.end(), {"--", "/bin/sh", "-c", "echo \"$LD_PRELOAD\""});
        std::vector<std::string> env = r.env;
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        run_result res = run(args, env);
        EXPECT_EQ(res.status, r.status) << res.err;
        if (r.status == 0) {
            EXPECT_EQ(res.out, r.said[0] + "\n");
            continue;
        }
        EXPECT_TRUE(one_line(res.err)) << res.err;
        for (const std::string &text : r.said)
            EXPECT_NE(res.err.find(text), std::string::npos) << res.err;
    }
}

// A socket of the same name that another user's source holds: the command
// says whose it is and suggests --socket-dir or --device.
TEST(Cli, SocketOfAnotherUserIsExplained) {
    // Changing to another user id with setpriv needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run sources as two other users";
    temp_dir shared;
    // World-writable with the sticky bit, like /tmp: both users can create sockets here, but an
    // ordinary user cannot remove the other's.
    chmod(shared.path().c_str(), 01777);
    // Both users need to reach the command: a copy in the shared directory.
    const std::string cli = shared / "ondrave-webcam";
    fs::copy_file(kCli, cli);
    chmod(cli.c_str(), 0755);
    // Puts the setpriv call and the common options in front, so the caller's arguments end up as
    // further options of the CLI. Clearing the supplementary groups keeps root's groups from
    // widening the access of the new user.
    auto as_user = [&](uid_t uid, std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                     "--clear-groups", cli, "--quiet", "--socket-dir", shared.path()});
        return args;
    };
    // Has no frame limit, so it holds the socket of device 0 through all the runs below.
    child owner(as_user(65534, {}));
    // Without this wait a later run could bind the name first and succeed.
    ASSERT_TRUE(eventually([&] { return exists(shared / "ondrave_webcam0.sock"); }));
    // Root is tried as well: the sticky bit does not stop it from removing the file, yet it must
    // be turned away with the same explanation.
    for (uid_t uid : {uid_t(65533), uid_t(0)}) {
        SCOPED_TRACE(uid);
        // The test already runs as root, so uid 0 needs no setpriv. The limit of one frame lets a
        // source that wrongly starts end by itself, so the test fails instead of hanging.
        run_result res =
            run(uid ? as_user(uid, {"--frames", "1"})
                    : std::vector<std::string>{cli, "--quiet", "--socket-dir", shared.path(), "--frames", "1"});
        EXPECT_EQ(res.status, 1);
        EXPECT_NE(res.err.find(shared / "ondrave_webcam0.sock belongs to user "), std::string::npos) << res.err;
        EXPECT_NE(res.err.find("(uid 65534)"), std::string::npos) << res.err;
        EXPECT_NE(res.err.find("--socket-dir DIR"), std::string::npos) << res.err;
        EXPECT_NE(res.err.find("--device N"), std::string::npos) << res.err;
    }
    // A device of one's own next to it works.
    run_result other = run(as_user(65533, {"--device", "1", "--frames", "1"}));
    EXPECT_EQ(other.status, 0) << other.err;
}
