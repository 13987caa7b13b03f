// SPDX-License-Identifier: LGPL-2.1-or-later
// The installation as a user meets it: `cmake --install` into a temporary
// prefix, the README's producer built there with pkg-config and with
// find_package and captured through the installed command, the manual page
// against --help, and the Debian package's contents and control fields.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// Drives the real build and packaging tools through /bin/sh and checks what they leave on disk.
// The InstalledTree tests share a single installation, made once for the suite, and SetUp checks
// its result before each test; the DebianPackage test builds and unpacks a package in a temporary
// directory of its own. Both are held to installed_files(), so a newly installed file belongs in
// that list. Commands go through shell(), with paths wrapped by quoted(). The README's producer
// runs as a background process instead, because it has to keep serving while a shell command
// captures from it.
const std::string kLibdir = OWC_TEST_LIBDIR;

// What every installation holds, relative to its prefix.
std::vector<std::string> installed_files() {
    // Paths have no leading slash, so that one caller can put the temporary prefix in front and
    // the other "./usr/". The callers check presence only, so an extra file passes, except under
    // include, where the header sets must be equal.
    return {"bin/ondrave-webcam",
            kLibdir + "/libondrave-webcam.so",
            kLibdir + "/libondrave-webcam-source.so",
            kLibdir + "/libondrave-webcam-source.so.0",
            kLibdir + "/pkgconfig/ondrave-webcam-source.pc",
            kLibdir + "/cmake/OndraveWebcam/OndraveWebcamConfig.cmake",
            kLibdir + "/cmake/OndraveWebcam/OndraveWebcamConfigVersion.cmake",
            kLibdir + "/cmake/OndraveWebcam/OndraveWebcamTargets.cmake",
            "include/ondrave/source.h",
            "share/man/man1/ondrave-webcam.1",
            "share/doc/ondrave-webcam/README.md",
            "share/doc/ondrave-webcam/copyright"};
}

owc_test::run_result shell(const std::string &script, std::vector<std::pair<std::string, std::string>> env = {},
                           double timeout_s = 60) {
    owc_test::run_options o;
    o.argv = {"/bin/sh", "-c", script};
    o.preload = false;
    o.env = std::move(env);
    o.timeout_s = timeout_s;
    return owc_test::run(o);
}

// Single quotes keep spaces and $ literal for the shell. The string must not contain a single
// quote, which would end the quoting early.
std::string quoted(const std::string &s) {
    return "'" + s + "'";
}

// A file that cannot be opened reads as an empty string, not as an error, so callers notice it
// through their own checks on the text.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The first fenced block of `lang` after `heading` in a Markdown text.
std::string fenced_block(const std::string &markdown, const std::string &heading, const std::string &lang) {
    // The heading must fill its whole line and have a line before it.
    const size_t section = markdown.find("\n" + heading + "\n");
    if (section == std::string::npos)
        return "";
    // The newline after the language makes the match exact: for "c" the fence is "```c", which a
    // "```cmake" line does not match.
    const std::string fence = "\n```" + lang + "\n";
    const size_t start = markdown.find(fence, section);
    if (start == std::string::npos)
        return "";
    const size_t body = start + fence.size();
    // Starting one character back lets the newline that ends the opening fence also be the one
    // before the closing fence, so an empty block gives "". Otherwise the last newline is kept:
    // with body at 10 and the text "a", the newline is at 11 and the length is 11 + 1 - 10 = 2.
    const size_t end = markdown.find("\n```", body - 1);
    return end == std::string::npos ? "" : markdown.substr(body, end + 1 - body);
}

// A program running in the background until stop().
class background {
public:
    // The pointer arrays are built before fork(), so the child has nothing left to do but
    // execve(). argv[0] must be a path, since execve() does not search PATH, and env is the
    // program's entire environment: nothing is inherited from the test.
    background(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
        std::vector<char *> args, envp;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execve(args[0], args.data(), envp.data());
            // _exit() leaves without running the test process's exit handlers or flushing its
            // copied output buffers a second time.
            _exit(127);
        }
    }
    ~background() { stop(); }
    // Waiting after the signal reaps the child and ensures that it has gone before the caller goes
    // on. Clearing pid_ makes a second call harmless, so the destructor can follow an explicit
    // stop() without signalling a process number that may have been reused. The destructor covers
    // a test that returns early from a failed ASSERT.
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class InstalledTree : public ::testing::Test {
protected:
    // Runs once, before the first test. The result is only stored here; SetUp asserts on it, so
    // every test of the suite stops with the installer's output if the installation failed.
    static void SetUpTestSuite() {
        prefix_dir_ = std::make_unique<owc_test::temp_dir>();
        install_ = shell(quoted(OWC_TEST_CMAKE) + " --install " + quoted(OWC_TEST_BUILD_DIR) + " --prefix " +
                         quoted(prefix_dir_->path()));
    }
    static void TearDownTestSuite() { prefix_dir_.reset(); }
    void SetUp() override { ASSERT_EQ(install_.status, 0) << install_.out << install_.err; }

    static std::string prefix() { return prefix_dir_->path(); }
    static std::string at(const std::string &relative) { return prefix() + "/" + relative; }

private:
    static std::unique_ptr<owc_test::temp_dir> prefix_dir_;
    static owc_test::run_result install_;
};

std::unique_ptr<owc_test::temp_dir> InstalledTree::prefix_dir_;
owc_test::run_result InstalledTree::install_;

// The layout, the one public header with nothing of the library's
// internals beside it, and the versioned name producers link against.
TEST_F(InstalledTree, HoldsTheLayoutTheHeaderAndTheSoname) {
    for (const std::string &f : installed_files())
        EXPECT_TRUE(fs::exists(at(f))) << f;
    // Existence says nothing about the mode bits, so the command's execute permission is checked
    // separately.
    EXPECT_EQ(access(at("bin/ondrave-webcam").c_str(), X_OK), 0);

    // Headers: source.h and whatever it includes of ours, transitively.
    std::set<std::string> wanted, pending{"ondrave/source.h"};
    // Only includes spelled with the ondrave/ directory match, so system headers such as
    // <stdint.h> are not followed.
    const std::regex ours(R"re(#\s*include\s*[<"](ondrave/[^>"]+)[>"])re");
    while (!pending.empty()) {
        const std::string h = *pending.begin();
        pending.erase(pending.begin());
        // A header already expanded is skipped, which ends the loop even when headers include each
        // other.
        if (!wanted.insert(h).second)
            continue;
        // The regex iterator points into this string, so it needs a named variable that outlives
        // the loop.
        const std::string text = read_file(at("include/" + h));
        for (std::sregex_iterator m(text.begin(), text.end(), ours), end; m != end; ++m)
            pending.insert((*m)[1]);
    }
    std::set<std::string> headers;
    for (const auto &e : fs::recursive_directory_iterator(at("include")))
        if (!e.is_directory())
            headers.insert(fs::relative(e.path(), at("include")).string());
    // Equality works both ways: it catches a header that is included but not installed, and one
    // installed that source.h never reaches.
    EXPECT_EQ(headers, wanted);

    const std::string so = at(kLibdir + "/libondrave-webcam-source.so");
    EXPECT_TRUE(fs::is_symlink(so));
    // canonical() follows every link, so both names must end at the same real file.
    EXPECT_EQ(fs::canonical(so), fs::canonical(so + ".0"));
    const owc_test::run_result dyn = shell("readelf -d " + quoted(so));
    EXPECT_NE(dyn.out.find("Library soname: [libondrave-webcam-source.so.0]"), std::string::npos) << dyn.out;
}

// The GStreamer plugin sits where GStreamer keeps its own plugins relative
// to the prefix: under /usr, GStreamer's plugin directory, so that
// gst-inspect-1.0 finds the element with no GST_PLUGIN_PATH.
TEST_F(InstalledTree, GstInspectFindsTheInstalledElement) {
#ifndef OWC_TEST_GST_PLUGIN_DIR
    GTEST_SKIP() << "built without GStreamer's development files";
#else
    OWC_REQUIRE_PROGRAM(inspect, "gst-inspect-1.0");
    EXPECT_EQ(shell("pkg-config --variable=pluginsdir gstreamer-1.0").out, "/usr/" OWC_TEST_GST_PLUGIN_DIR "\n");
    // The system path is replaced by the installed directory and the extra path emptied, so the
    // element can only come from this tree. A registry file inside the prefix keeps the user's own
    // plugin cache out of the result.
    const owc_test::run_result r =
        shell(quoted(inspect) + " ondravewebcamsink", {{"GST_PLUGIN_SYSTEM_PATH", at(OWC_TEST_GST_PLUGIN_DIR)},
                                                       {"GST_PLUGIN_PATH", ""},
                                                       {"GST_REGISTRY", prefix() + "/gst-registry.bin"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(at(OWC_TEST_GST_PLUGIN_DIR + std::string("/libgstondravewebcam.so"))), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("A caps change mid-stream restarts it"), std::string::npos) << r.out;
#endif
}

// Every option of --help has its entry in the manual page, and the page
// lists no option the command lacks.
TEST_F(InstalledTree, ManPageDocumentsExactlyTheOptionsOfHelp) {
    const owc_test::run_result help = shell(quoted(at("bin/ondrave-webcam")) + " --help");
    ASSERT_EQ(help.status, 0) << help.err;
    std::set<std::string> from_help;
    // Takes an option only where it begins an indented line: "  --device N" gives "--device",
    // while an option named within a description is ignored.
    const std::regex help_line(R"(^\s+(--[a-z][a-z-]*))");
    std::istringstream hs(help.out);
    for (std::string line; std::getline(hs, line);) {
        std::smatch m;
        if (std::regex_search(line, m, help_line))
            from_help.insert(m[1]);
    }
    // Without this, a failure to parse either text could leave two empty sets, which compare
    // equal.
    ASSERT_FALSE(from_help.empty()) << help.out;

    const std::string page_path = at("share/man/man1/ondrave-webcam.1");
    std::set<std::string> from_page;
    std::istringstream ps(read_file(page_path));
    bool item = false;
    // Manual page source writes a hyphen as \-, so ".BI \-\-socket\-dir" captures "socket\-dir",
    // which the replacement below turns into "--socket-dir".
    const std::regex item_line(R"(^\.BI? \\-\\-([a-z][a-z\\-]*))");
    for (std::string line; std::getline(ps, line);) {
        std::smatch m;
        if (item && std::regex_search(line, m, item_line))
            from_page.insert("--" + std::regex_replace(m[1].str(), std::regex(R"(\\-)"), "-"));
        // Set after the check, so item speaks of the previous line: an option counts only directly
        // below .TP, not where running text sets it in bold.
        item = line == ".TP";
    }
    EXPECT_EQ(from_page, from_help);

    // A page groff reads without a warning (where groff is installed).
    if (!owc_test::find_program("groff").empty()) {
        // -z formats without printing the page. Warnings need not change the exit status, so
        // stderr has to be empty as well.
        const owc_test::run_result g = shell("groff -man -ww -z " + quoted(page_path));
        EXPECT_EQ(g.status, 0);
        EXPECT_EQ(g.err, "");
    }
}

// The README's producer, built against the installed tree twice, serves
// whole frames that a capture through the installed command receives.
// (dd reads the device with read(): one whole frame a call.)
TEST_F(InstalledTree, ReadmeProducerBuildsWithPkgConfigAndCMakeAndServesFrames) {
    const std::string readme = read_file(at("share/doc/ondrave-webcam/README.md"));
    const std::string program = fenced_block(readme, "## Build a producer", "c");
    const std::string cmake_lines = fenced_block(readme, "## Build a producer", "cmake");
    // fenced_block() returns "" for a missing heading or fence, so a restructured README stops
    // here and not in a puzzling compiler error.
    ASSERT_NE(program.find("owc_source_commit"), std::string::npos) << program;
    ASSERT_NE(cmake_lines.find("OndraveWebcam::source"), std::string::npos) << cmake_lines;

    owc_test::temp_dir work;
    const std::string src = work.path() + "/src";
    fs::create_directories(src);
    write_file(src + "/producer.c", program);
    // The README's lines go last, so that they can refer to the producer target created above
    // them.
    write_file(src + "/CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.16)\nproject(producer C)\nadd_executable(producer producer.c)\n" +
                   cmake_lines);
    const std::string cc = OWC_TEST_C_COMPILER;
    const std::string warnings = "-Wall -Wextra -Werror";

    // The pkg-config substitution stays unquoted so that the shell splits it into separate flags.
    // The rpath lets the program find its library in the temporary prefix, which the dynamic
    // loader does not search by itself.
    const owc_test::run_result pc =
        shell(quoted(cc) + " " + warnings + " " + quoted(src + "/producer.c") +
                  " $(pkg-config --cflags --libs ondrave-webcam-source) -Wl,-rpath," + quoted(at(kLibdir)) + " -o " +
                  quoted(work.path() + "/producer-pkg-config"),
              {{"PKG_CONFIG_PATH", at(kLibdir + "/pkgconfig")}});
    ASSERT_EQ(pc.status, 0) << pc.err;
    const owc_test::run_result needed = shell("readelf -d " + quoted(work.path() + "/producer-pkg-config"));
    EXPECT_NE(needed.out.find("Shared library: [libondrave-webcam-source.so.0]"), std::string::npos) << needed.out;

    const std::string cmake = quoted(OWC_TEST_CMAKE);
    // The flags option is quoted as a whole because its value contains spaces. With && the build
    // runs only after a successful configure, and one status covers both steps.
    const owc_test::run_result cm =
        shell(cmake + " -S " + quoted(src) + " -B " + quoted(work.path() + "/cmake-build") +
              " -DCMAKE_PREFIX_PATH=" + quoted(prefix()) + " -DCMAKE_C_COMPILER=" + quoted(cc) +
              " '-DCMAKE_C_FLAGS=" + warnings + "' && " + cmake + " --build " + quoted(work.path() + "/cmake-build"));
    ASSERT_EQ(cm.status, 0) << cm.out << cm.err;

    // 640 * 480 * 2 = 614400 bytes a frame, so the two captured frames must come to exactly
    // 1228800; a short read would make the output smaller.
    const uint32_t sizeimage = 640 * 480 * 2;
    const std::string sockets = work.path() + "/sockets";
    fs::create_directories(sockets);
    for (const std::string &producer : {work.path() + "/producer-pkg-config", work.path() + "/cmake-build/producer"}) {
        SCOPED_TRACE(producer);
        background serving({producer}, {"ONDRAVE_WEBCAM_SOCKET_PATH=" + sockets, "ONDRAVE_WEBCAM_DEVICE=3"});
        // Capturing before the producer has its socket would fail. A producer that did not start
        // at all also shows up here, since background reports no exec error.
        ASSERT_TRUE(owc_test::wait_for_socket(sockets + "/ondrave_webcam3.sock"));
        const owc_test::run_result got =
            shell(quoted(at("bin/ondrave-webcam")) + " --no-source --device 3 --socket-dir " + quoted(sockets) +
                      " -- dd if=/dev/video3 bs=" + std::to_string(sizeimage) + " count=2 status=none",
                  {}, 20);
        ASSERT_EQ(got.status, 0) << got.err;
        ASSERT_EQ(got.out.size(), 2u * sizeimage);
        for (size_t f = 0; f < 2; ++f) {
            const std::string frame = got.out.substr(f * sizeimage, sizeimage);
            // No byte may differ from the frame's first one, so a frame mixed from two shades
            // fails.
            EXPECT_EQ(frame.find_first_not_of(frame[0]), std::string::npos) << "frame " << f << " is not one shade";
        }
        // Both producers use the same socket path, so the first must be gone before the second
        // starts.
        serving.stop();
    }
}

// `make deb`: a package of the same layout under /usr, a sane version,
// dependencies from dpkg-shlibdeps, a pkg-config file for /usr, and a
// command that finds its library in the unpacked tree.
TEST(DebianPackage, HoldsTheLayoutWithSaneControlFields) {
    OWC_REQUIRE_PROGRAM(dpkg_deb, "dpkg-deb");
    // This and the next program are not called by the test itself: CPack's DEB generator runs them
    // to work out the dependencies.
    OWC_REQUIRE_PROGRAM(shlibdeps, "dpkg-shlibdeps");
    OWC_REQUIRE_PROGRAM(file_tool, "file");
    owc_test::temp_dir out;
    const owc_test::run_result made =
        shell(quoted(OWC_TEST_CPACK) + " -G DEB --config " +
                  quoted(std::string(OWC_TEST_BUILD_DIR) + "/CPackConfig.cmake") + " -B " + quoted(out.path()),
              {}, 110);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::string arch = shell("dpkg --print-architecture").out;
    arch = arch.substr(0, arch.find('\n'));
    // The suffix is the Debian revision: version 1.2.0 on amd64 would give
    // ondrave-webcam_1.2.0-1_amd64.deb.
    const std::string version = std::string(OWC_TEST_VERSION) + "-1";
    const std::string deb = out.path() + "/ondrave-webcam_" + version + "_" + arch + ".deb";
    ASSERT_TRUE(fs::exists(deb)) << made.out;

    auto field = [&](const std::string &name) {
        std::string v = shell(quoted(dpkg_deb) + " -f " + quoted(deb) + " " + name).out;
        // Drops the newline dpkg-deb prints after the value. An absent field gives empty output,
        // for which size() - 1 would wrap round.
        return v.empty() ? v : v.substr(0, v.size() - 1);
    };
    EXPECT_EQ(field("Package"), "ondrave-webcam");
    EXPECT_EQ(field("Version"), version);
    EXPECT_EQ(field("Architecture"), arch);
    EXPECT_EQ(field("Section"), "video");
    EXPECT_NE(field("Maintainer"), "");
    EXPECT_NE(field("Description"), "");
    const std::string depends = field("Depends");
    EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
    EXPECT_NE(depends.find("libstdc++6 (>= "), std::string::npos) << depends;
#ifdef OWC_TEST_GST_PLUGIN_DIR
    // --media's demuxers and decoders.
    const std::string recommends = field("Recommends");
    EXPECT_NE(recommends.find("gstreamer1.0-plugins-good"), std::string::npos) << recommends;
    EXPECT_NE(recommends.find("gstreamer1.0-libav"), std::string::npos) << recommends;
#endif
    const std::string shlibs = shell(quoted(dpkg_deb) + " -I " + quoted(deb) + " shlibs").out;
    // The library name and the 0 are the two halves of the soname libondrave-webcam-source.so.0,
    // so a new soname version changes this line too.
    EXPECT_EQ(shlibs, "libondrave-webcam-source 0 ondrave-webcam (>= " + version + ")\n");

    const std::string contents = shell(quoted(dpkg_deb) + " -c " + quoted(deb)).out;
    for (const std::string &f : installed_files())
        EXPECT_NE(contents.find(" ./usr/" + f), std::string::npos) << f << " missing from\n" << contents;

    const std::string root = out.path() + "/root";
    // -x only unpacks the files, so neither root rights nor an installation is needed.
    ASSERT_EQ(shell(quoted(dpkg_deb) + " -x " + quoted(deb) + " " + quoted(root)).status, 0);
    const std::string pc = read_file(root + "/usr/" + kLibdir + "/pkgconfig/ondrave-webcam-source.pc");
    // rfind() from position 0 can match only at the very start, which makes this a "begins with"
    // test.
    EXPECT_EQ(pc.rfind("prefix=/usr\n", 0), 0u) << pc;
    // The single quotes keep the outer shell from expanding $LD_PRELOAD; the inner shell, started
    // by the installed command, prints the value it was given.
    const owc_test::run_result wrapped =
        shell(quoted(root + "/usr/bin/ondrave-webcam") + " --quiet -- /bin/sh -c 'echo \"$LD_PRELOAD\"'");
    EXPECT_EQ(wrapped.status, 0) << wrapped.err;
    // The path is made canonical because the temporary directory may itself lie behind a symbolic
    // link. The exact match also rules out any further entry in LD_PRELOAD.
    EXPECT_EQ(wrapped.out, fs::canonical(root + "/usr/" + kLibdir + "/libondrave-webcam.so").string() + "\n");
}

}  // namespace
