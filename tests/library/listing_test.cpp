// SPDX-License-Identifier: LGPL-2.1-or-later
// Directory listings of /dev and /sys/class/video4linux in a preloaded
// process: the device's name shows up once, with made-up records that look
// like the kernel's; every other stream is libc's own.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

// Whether the machine has this directory decides which answer the tests expect. Where it is
// missing, the listing is made up whole: ".", ".." and the device. Where it exists, the real
// records come first and the device's is appended if absent.
constexpr const char *kClassDir = "/sys/class/video4linux";

// A copy of one directory record that owns its name, so it stays usable after the next readdir
// call or closedir. Both dirent and dirent64 are brought to this one shape for comparison.
struct entry {
    std::string name;
    unsigned type;
    uint64_t ino;
    unsigned reclen;
    int64_t off;
};

std::string describe(const std::vector<entry> &entries) {
    std::string s;
    for (const entry &e : entries)
        s += e.name + "(" + std::to_string(e.type) + "," + std::to_string(e.ino) + ") ";
    return s;
}

// A template because readdir and readdir64 return different struct types with the same field
// names. The casts bring inode and offset to one width, whichever struct they come from.
template <typename Entry>
entry to_entry(const Entry *e) {
    return {e->d_name, e->d_type, (uint64_t)e->d_ino, e->d_reclen, (int64_t)e->d_off};
}

// Reads to the end (bounded), checking that no call disturbs errno.
template <typename Reader>
std::vector<entry> read_all(DIR *d, Reader reader) {
    std::vector<entry> out;
    // The bound turns a stream that never reports its end into a failed comparison instead of a
    // hanging test.
    for (int i = 0; i < 100000; ++i) {
        // Set afresh before each call, because a null from readdir means end of directory when
        // errno is unchanged and an error otherwise. 4242 serves as a value the call has to leave
        // alone.
        errno = 4242;
        auto *e = reader(d);
        // Checked before the null test, so the call that reports the end is covered too, and
        // before push_back, whose allocation could touch errno.
        EXPECT_EQ(errno, 4242) << "errno changed after " << out.size() << " entries";
        if (e == nullptr)
            break;
        out.push_back(to_entry(e));
    }
    return out;
}

std::vector<entry> read_all(DIR *d) {
    return read_all(d, readdir);
}

// libc's own listing of a directory, bypassing the preload.
void *libc_handle() {
    // RTLD_NOLOAD gives a handle to the libc already in the process and never loads a second one.
    // Looking symbols up through this handle searches libc itself rather than the global order,
    // where a preloaded library comes first. The static is initialised once, even with several
    // threads.
    static void *handle = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return handle;
}

// Gives the reference that the preloaded calls are compared with, in the order libc returns the
// records. A directory that can't be opened gives an empty vector; callers that must tell why pass
// err, which receives the errno of the open, or 0 on success.
std::vector<entry> libc_listing(const char *path, int *err = nullptr) {
    auto real_opendir = reinterpret_cast<DIR *(*)(const char *)>(dlsym(libc_handle(), "opendir"));
    auto real_readdir = reinterpret_cast<struct dirent *(*)(DIR *)>(dlsym(libc_handle(), "readdir"));
    auto real_closedir = reinterpret_cast<int (*)(DIR *)>(dlsym(libc_handle(), "closedir"));
    std::vector<entry> out;
    errno = 0;
    DIR *d = real_opendir(path);
    if (err != nullptr)
        *err = d == nullptr ? errno : 0;
    if (d == nullptr)
        return out;
    while (struct dirent *e = real_readdir(d))
        out.push_back(to_entry(e));
    real_closedir(d);
    return out;
}

// Compares whole names, so counting "video0" does not pick up "video01".
int count_named(const std::vector<entry> &entries, const std::string &name) {
    return (int)std::count_if(entries.begin(), entries.end(), [&](const entry &e) { return e.name == name; });
}

// Other tests may add and remove video nodes in /dev meanwhile; they are
// left out when listings taken at different moments are compared.
std::vector<std::string> stable_names(const std::vector<entry> &entries) {
    // regex_match has to cover the whole name: "video12" is dropped, while "video" or "video0a"
    // would stay. The device's own "video0" is dropped as well, so callers check it separately
    // with count_named or expect_made_up.
    static const std::regex video("video[0-9]+");
    std::vector<std::string> names;
    for (const entry &e : entries)
        if (!std::regex_match(e.name, video))
            names.push_back(e.name);
    // Sorted because two listings taken at different moments need not come in the same order.
    std::sort(names.begin(), names.end());
    return names;
}

bool exists(const char *path) {
    return owc_test::exists_on_machine(path);
}

// Made-up records share a record length of 280 and an offset of 0, whatever the name; name, type
// and inode are what callers vary. EXPECT is used throughout so that one wrong field does not hide
// the others.
void expect_made_up(const entry &e, const char *name, unsigned type, uint64_t ino) {
    EXPECT_EQ(e.name, name);
    EXPECT_EQ(e.type, type) << name;
    EXPECT_EQ(e.ino, ino) << name;
    EXPECT_EQ(e.reclen, 280u) << name;
    EXPECT_EQ(e.off, 0) << name;
}

// The device entry appended to a real listing that lacks it.
void expect_real_listing_with_device(const std::vector<entry> &got, const char *dir, unsigned type) {
    // Guards got.back() below. A failing ASSERT leaves just this helper, so the calling test goes
    // on.
    ASSERT_FALSE(got.empty()) << dir;
    // An appended device entry has inode 1, since it is the sole made-up record in the listing. In
    // a fully made-up listing "." and ".." take 1 and 2, and the device gets 3.
    expect_made_up(got.back(), "video0", type, 1);
    EXPECT_EQ(count_named(got, "video0"), 1) << describe(got);
    // The device entry is cut off first; what remains has to match libc's listing of the same
    // directory, video nodes aside.
    std::vector<entry> real(got.begin(), got.end() - 1);
    EXPECT_EQ(stable_names(real), stable_names(libc_listing(dir))) << dir;
}

// The order is part of the check: ".", "..", then the device, with inodes 1, 2 and 3. The default
// type is a link, as entries in the class directory are; the parent of the device directory passes
// DT_DIR.
void expect_synthetic(const std::vector<entry> &got, unsigned device_type = DT_LNK) {
    ASSERT_EQ(got.size(), 3u) << describe(got);
    expect_made_up(got[0], ".", DT_DIR, 1);
    expect_made_up(got[1], "..", DT_DIR, 2);
    expect_made_up(got[2], "video0", device_type, 3);
}

// ---- /dev -----------------------------------------------------------------

TEST(ListingDev, GainsExactlyOneDeviceEntryAtTheEnd) {
    // Asked of libc directly, because the preloaded listing shows the name either way. With a real
    // node there would be no made-up record to check.
    if (count_named(libc_listing("/dev"), "video0") != 0)
        GTEST_SKIP() << "this machine has a real /dev/video0";
    // Variant 0 reads through readdir and variant 1 through readdir64, each on a stream of its
    // own, so both have to deliver the entry by themselves.
    for (int variant = 0; variant < 2; ++variant) {
        DIR *d = opendir("/dev");
        ASSERT_NE(d, nullptr) << strerror(errno);
        std::vector<entry> got = variant == 0 ? read_all(d, readdir) : read_all(d, [](DIR *s) { return readdir64(s); });
        expect_real_listing_with_device(got, "/dev", DT_CHR);
        // At its end the listing stays there.
        for (int i = 0; i < 3; ++i) {
            // Further calls past the end must neither bring the device entry back nor change
            // errno, which a caller would take for a read error.
            errno = 4242;
            EXPECT_EQ(readdir(d), nullptr);
            EXPECT_EQ(readdir64(d), nullptr);
            EXPECT_EQ(errno, 4242);
        }
        EXPECT_EQ(closedir(d), 0);
    }
}

TEST(ListingDev, OnlyTheExactSpellingsAreListable) {
    if (count_named(libc_listing("/dev"), "video0") != 0)
        GTEST_SKIP() << "this machine has a real /dev/video0";
    struct spelling {
        const char *cwd;
        const char *path;
        bool device_entry;
    };
    // The paths all lead to the same directory, but just "/dev" with trailing slashes gains the
    // entry. Dots, a doubled leading slash and relative paths get libc's listing.
    const spelling cases[] = {
        {nullptr, "/dev", true},    {nullptr, "/dev/", true},    {nullptr, "/dev//", true},
        {nullptr, "/dev///", true}, {nullptr, "/dev/.", false},  {nullptr, "/dev/../dev", false},
        {nullptr, "//dev", false},  {nullptr, "/dev/./", false}, {"/", "dev", false},
        {"/dev", ".", false},
    };
    char saved_cwd[PATH_MAX];
    ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
    for (const spelling &c : cases) {
        if (c.cwd != nullptr) {
            ASSERT_EQ(chdir(c.cwd), 0);
        }
        DIR *d = opendir(c.path);
        ASSERT_NE(d, nullptr) << c.path << ": " << strerror(errno);
        const std::vector<entry> got = read_all(d);
        closedir(d);
        if (c.device_entry) {
            expect_real_listing_with_device(got, c.path, DT_CHR);
        } else {
            EXPECT_EQ(count_named(got, "video0"), 0) << c.path;
            // Has to run before the working directory is restored: "dev" and "." must resolve from
            // the same place for libc as they did for opendir.
            EXPECT_EQ(stable_names(got), stable_names(libc_listing(c.path))) << c.path;
        }
        // Restored after each case, so that a relative path never depends on the case before it.
        ASSERT_EQ(chdir(saved_cwd), 0);
    }
}

// Needs no skip on a machine with a real video0: a count of one holds whether the entry is real or
// made up.
TEST(ListingDev, RewindReadsTheListingAgain) {
    DIR *d = opendir("/dev");
    ASSERT_NE(d, nullptr);
    const std::vector<entry> first = read_all(d);
    rewinddir(d);
    const std::vector<entry> second = read_all(d);
    // An empty second pass would mean that the rewind left the stream at its end.
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(count_named(second, "video0"), 1) << describe(second);
    EXPECT_EQ(stable_names(first), stable_names(second));
    // A rewind halfway through also starts over.
    rewinddir(d);
    // One record is consumed, so the stream stands between start and end when it is rewound.
    ASSERT_NE(readdir(d), nullptr);
    rewinddir(d);
    EXPECT_EQ(stable_names(read_all(d)), stable_names(second));
    closedir(d);
}

// readdir and readdir64 share one position per stream, also on a real
// listing: the device entry comes once, from whichever call reaches the end.
TEST(ListingDev, AlternatingReaddirAndReaddir64) {
    DIR *d = opendir("/dev");
    ASSERT_NE(d, nullptr);
    std::vector<entry> got;
    for (int i = 0; i < 100000; ++i) {
        // Even steps use readdir and odd steps readdir64. With separate positions, records would
        // be repeated and the device entry would come twice.
        if (i % 2 == 0) {
            struct dirent *e = readdir(d);
            if (e == nullptr)
                break;
            got.push_back(to_entry(e));
        } else {
            struct dirent64 *e = readdir64(d);
            if (e == nullptr)
                break;
            got.push_back(to_entry(e));
        }
    }
    // Whichever call met the end in the loop, the other has to be at the end too.
    EXPECT_EQ(readdir(d), nullptr);
    EXPECT_EQ(readdir64(d), nullptr);
    closedir(d);
    EXPECT_EQ(count_named(got, "video0"), 1) << describe(got);
    EXPECT_EQ(got.back().name, "video0");
}

// A real node of the device's name: the listing shows it once, as it is,
// and the stat answer is still the device's. Needs root for mknod.
TEST(ListingDev, RealNodeOfTheSameNameIsNotDoubled) {
    if (geteuid() != 0)
        GTEST_SKIP() << "creating a device node needs root";
    int n = -1;
    std::string node;
    // Looks for a free number: if /dev/video200 exists, mknod fails with EEXIST and 201 is tried.
    // Success sets n, which stops the loop while node still holds the matching path. Other errors
    // skip the test.
    for (int candidate = 200; candidate <= 254 && n < 0; ++candidate) {
        node = "/dev/video" + std::to_string(candidate);
        // Device number 1:3 is the null device on Linux. The node thus differs from the device in
        // both mode and number, which lets the stat check at the end tell them apart.
        if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
            n = candidate;
        else if (errno != EEXIST)
            GTEST_SKIP() << "mknod " << node << ": " << strerror(errno);
    }
    ASSERT_GE(n, 0) << "no unused /dev/videoN";
    // Removes the node on every way out of the test from here on, including the early return of a
    // failing ASSERT.
    struct node_guard {
        std::string path;
        ~node_guard() { unlink(path.c_str()); }
    } guard{node};

    const std::string name = "video" + std::to_string(n);
    owc_test::run_options o;
    // The number is set for the probe, a separate process; this test process keeps its own device.
    o.env = {{"ONDRAVE_WEBCAM_DEVICE", std::to_string(n)}};
    o.timeout_s = 20;
    for (const char *cmd : {"list", "list64"}) {
        o.argv = {std::string(owc_test::bin_dir()) + "/owc-fsview-probe", cmd, "/dev"};
        const owc_test::run_result r = owc_test::run(o);
        ASSERT_EQ(r.status, 0) << r.err;
        // The space after the name ends the match, so "video200" does not also find "video2001".
        const std::vector<std::string> lines = owc_test::lines_with(r.out, "entry " + name + " ");
        ASSERT_EQ(lines.size(), 1u) << r.out;
        // The real record (DT_CHR, the node's inode), not a made-up one.
        EXPECT_EQ(lines[0].rfind("entry " + name + " 2 1 280 0", 0), std::string::npos) << lines[0];
    }
    o.argv = {std::string(owc_test::bin_dir()) + "/owc-fsview-probe", "stat", node};
    const owc_test::run_result r = owc_test::run(o);
    // The node was made with mode 0600 and number 1:3, so an answer with 20666, 81 and n cannot
    // come from it.
    EXPECT_EQ(r.out, "stat 0 0 20666 1 81 " + std::to_string(n) + " 0\n");
}

// ---- /sys/class/video4linux -----------------------------------------------

// Runs the probe in a private mount namespace where /sys/class is a fresh
// tmpfs prepared by `setup` (shell commands). Empty result: not permitted.
std::string probe_in_namespace(const std::string &setup, const char *cmd, const char *dir) {
    const std::string unshare = owc_test::find_program("unshare");
    if (unshare.empty() || geteuid() != 0)
        return "";
    // Setup is pasted in front of exec, so it must be empty or end with a semicolon. "$0" is the
    // argument after the script, here the probe's path. exec replaces the shell, so the exit
    // status seen below is the probe's, or 77 if the mount failed.
    const std::string script =
        "mount -t tmpfs owc-test /sys/class || exit 77; " + setup + " exec \"$0\" " + cmd + " " + dir;
    owc_test::run_options o;
    // Private propagation keeps the tmpfs from appearing outside the new namespace. The mount goes
    // away when the last process in it ends, so there is nothing to undo.
    o.argv = {unshare, "-m", "--propagation", "private",
              "sh",    "-c", script,          std::string(owc_test::bin_dir()) + "/owc-fsview-probe"};
    o.timeout_s = 20;
    const owc_test::run_result r = owc_test::run(o);
    if (r.status != 0)
        return "";
    return r.out;
}

// Turns the probe's text back into entries, so the same expect helpers serve both in-process and
// namespace listings. "entry video0 10 3 280 0" becomes name video0, type 10 (DT_LNK), inode 3,
// length 280, offset 0.
std::vector<entry> parse_probe(const std::string &out) {
    std::vector<entry> entries;
    for (const std::string &line : owc_test::lines_with(out, "entry ")) {
        char name[257];
        unsigned type, reclen;
        unsigned long long ino;
        long long off;
        // The width 256 leaves room for the terminating null in name[257]. A line that does not
        // yield all five fields is dropped, which then shows up in the callers' size checks.
        if (sscanf(line.c_str(), "entry %256s %u %llu %u %lld", name, &type, &ino, &reclen, &off) == 5)
            entries.push_back({name, type, ino, reclen, off});
    }
    return entries;
}

TEST(ListingClass, MissingDirectoryGivesExactlyDotDotDotAndTheDevice) {
    if (!exists(kClassDir)) {
        for (const char *path : {"/sys/class/video4linux", "/sys/class/video4linux/", "/sys/class/video4linux//"}) {
            for (int variant = 0; variant < 2; ++variant) {
                DIR *d = opendir(path);
                ASSERT_NE(d, nullptr) << path << ": " << strerror(errno);
                expect_synthetic(variant == 0 ? read_all(d, readdir)
                                              : read_all(d, [](DIR *s) { return readdir64(s); }));
                for (int i = 0; i < 3; ++i) {
                    errno = 4242;
                    EXPECT_EQ(readdir(d), nullptr);
                    EXPECT_EQ(errno, 4242);
                }
                // The stream itself is open on the first placeholder.
                struct stat via_stream, placeholder;
                // The stream has a real descriptor behind it, so dirfd and fstat work on it. Inode
                // and device together identify the directory it was opened on.
                ASSERT_EQ(fstat(dirfd(d), &via_stream), 0);
                ASSERT_EQ(stat("/sys/class", &placeholder), 0);
                EXPECT_EQ(via_stream.st_ino, placeholder.st_ino);
                EXPECT_EQ(via_stream.st_dev, placeholder.st_dev);
                EXPECT_EQ(closedir(d), 0);
            }
        }
        return;
    }
    // The machine has the class directory: hide it in a private namespace.
    for (const char *cmd : {"list", "list64"}) {
        // With no setup the fresh tmpfs is empty, so /sys/class exists but video4linux in it does
        // not, which is the case tested above.
        const std::string out = probe_in_namespace("", cmd, kClassDir);
        if (out.empty())
            GTEST_SKIP() << "no private mount namespace here";
        // rfind with position 0 can match only at the start, so this asks whether the output
        // begins with that line.
        EXPECT_EQ(out.rfind("open ok\n", 0), 0u) << out;
        expect_synthetic(parse_probe(out));
        EXPECT_NE(out.find("end 0\n"), std::string::npos) << out;
    }
}

TEST(ListingClass, RealDirectoryGetsTheDeviceEntryUnlessItHasOne) {
    if (exists(kClassDir) && count_named(libc_listing(kClassDir), "video0") == 0) {
        DIR *d = opendir(kClassDir);
        ASSERT_NE(d, nullptr);
        expect_real_listing_with_device(read_all(d), kClassDir, DT_LNK);
        closedir(d);
    }
    // A class directory of our own making, in a private namespace.
    const std::string without =
        probe_in_namespace("mkdir /sys/class/video4linux /sys/class/video4linux/video3;", "list", kClassDir);
    if (without.empty())
        GTEST_SKIP() << "no private mount namespace here";
    std::vector<entry> got = parse_probe(without);
    // Four records: ".", "..", the video3 made by the setup, and the appended device.
    ASSERT_EQ(got.size(), 4u) << without;
    expect_made_up(got.back(), "video0", DT_LNK, 1);
    got.pop_back();
    std::vector<std::string> names;
    for (const entry &e : got) {
        names.push_back(e.name);
        EXPECT_NE(e.ino, 0u);
        EXPECT_EQ(e.type, (unsigned)DT_DIR);
    }
    // Sorted because the order in which tmpfs returns its records is not part of the check.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "video3"}));

    const std::string with = probe_in_namespace(
        "mkdir /sys/class/video4linux && ln -s /tmp /sys/class/video4linux/video0;", "list64", kClassDir);
    got = parse_probe(with);
    // Three records: ".", ".." and the link. A fourth would mean that the device was appended
    // beside the real video0.
    ASSERT_EQ(got.size(), 3u) << with;
    EXPECT_EQ(count_named(got, "video0"), 1) << with;
    for (const entry &e : got) {
        if (e.name == "video0") {
            EXPECT_NE(e.ino, 1u) << "the real link's record, not a made-up one";
        }
    }
}

TEST(ListingClass, RewindStartsTheListingOver) {
    if (exists(kClassDir))
        GTEST_SKIP() << "the synthetic listing needs a machine without " << kClassDir;
    DIR *d = opendir(kClassDir);
    ASSERT_NE(d, nullptr);
    expect_synthetic(read_all(d));
    rewinddir(d);
    expect_synthetic(read_all(d));
    // Halfway through.
    rewinddir(d);
    // Two of the three records are consumed, leaving the device next. After the rewind the listing
    // must begin with "." again.
    ASSERT_NE(readdir(d), nullptr);
    ASSERT_NE(readdir(d), nullptr);
    rewinddir(d);
    expect_synthetic(read_all(d));
    closedir(d);
}

// The two calls share the stream's position: three entries spread over both.
TEST(ListingClass, AlternatingReaddirAndReaddir64ShareThePosition) {
    if (exists(kClassDir))
        GTEST_SKIP() << "the synthetic listing needs a machine without " << kClassDir;
    DIR *d = opendir(kClassDir);
    ASSERT_NE(d, nullptr);
    // Each record is copied at once: it is valid only until the next call.
    std::vector<entry> got;
    // The reads deliver "." by readdir, ".." by readdir64 and the device by readdir. With a
    // position for each call, the second read would give "." again.
    if (struct dirent *e = readdir(d))
        got.push_back(to_entry(e));
    if (struct dirent64 *e = readdir64(d))
        got.push_back(to_entry(e));
    if (struct dirent *e = readdir(d))
        got.push_back(to_entry(e));
    expect_synthetic(got);
    EXPECT_EQ(readdir64(d), nullptr);
    EXPECT_EQ(readdir(d), nullptr);
    rewinddir(d);
    struct dirent64 *first = readdir64(d);
    ASSERT_NE(first, nullptr);
    // Compared before the next read, which may overwrite the record that first points to.
    EXPECT_STREQ(first->d_name, ".");
    struct dirent *second = readdir(d);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->d_name, "..");
    closedir(d);
}

// The virtual class and char directories answer stat but have no listing.
// Where the class entry leads: the device's directory is listed in its
// parent, made up where the machine has none.
TEST(ListingClass, TheDevicesParentListsTheDeviceDirectory) {
    constexpr const char *kParent = "/sys/devices/virtual/video4linux";
    DIR *d = opendir(kParent);
    ASSERT_NE(d, nullptr) << strerror(errno);
    // A missing parent is made up whole, and an existing one gets the device appended, both times
    // as a directory rather than a link. If the machine has its own video0 there, only the
    // successful open is checked.
    if (!exists(kParent))
        expect_synthetic(read_all(d), DT_DIR);
    else if (count_named(libc_listing(kParent), "video0") == 0)
        expect_real_listing_with_device(read_all(d), kParent, DT_DIR);
    closedir(d);
}

// The device's directories list their files (as made up as the files are),
// whatever the machine has at those paths; near misses are the machine's.
TEST(ListingClass, VirtualDeviceDirectoriesListTheirFiles) {
    // The order matters: inodes are counted on from 3 after "." and "..", so name is 3, dev 4,
    // index 5 and uevent 6.
    const std::vector<std::string> device_files = {"name", "dev", "index", "uevent"};
    struct row {
        const char *path;
        std::vector<std::string> files;
    };
    const row rows[] = {
        {"/sys/class/video4linux/video0", device_files},
        {"/sys/class/video4linux/video0/", device_files},
        {"/sys/devices/virtual/video4linux/video0", device_files},
        {"/sys/devices/virtual/video4linux/video0//", device_files},
        {"/sys/dev/char/81:0", {"uevent"}},
    };
    for (const row &r : rows) {
        DIR *d = opendir(r.path);
        ASSERT_NE(d, nullptr) << r.path << ": " << strerror(errno);
        for (int pass = 0; pass < 2; ++pass) {  // rewinddir starts it over
            const std::vector<entry> got = read_all(d);
            ASSERT_EQ(got.size(), r.files.size() + 2) << r.path << ": " << describe(got);
            expect_made_up(got[0], ".", DT_DIR, 1);
            expect_made_up(got[1], "..", DT_DIR, 2);
            for (size_t i = 0; i < r.files.size(); ++i)
                expect_made_up(got[i + 2], r.files[i].c_str(), DT_REG, i + 3);
            rewinddir(d);
        }
        EXPECT_EQ(closedir(d), 0);
    }
    // These paths differ from the device's in number or spelling. Whatever libc does with them is
    // the expected result: the same errno if it fails, the same names if it succeeds.
    for (const char *path :
         {"/sys/class/video4linux/video1", "/sys/dev/char/81:1", "/sys/class/video4linux/video0/."}) {
        int want_errno = 0;
        const std::vector<entry> want = libc_listing(path, &want_errno);
        errno = 0;
        DIR *d = opendir(path);
        if (want_errno != 0) {
            EXPECT_EQ(d, nullptr) << path;
            EXPECT_EQ(errno, want_errno) << path;
            continue;
        }
        ASSERT_NE(d, nullptr) << path;
        EXPECT_EQ(stable_names(read_all(d)), stable_names(want)) << path;
        closedir(d);
    }
}

// ---- streams in general ---------------------------------------------------

// Eight streams are tracked; a ninth on /dev is a plain listing, a ninth on
// a missing class directory fails.
TEST(ListingStreams, NinthStream) {
    std::vector<DIR *> eight;
    for (int i = 0; i < 8; ++i) {
        // Even indices open the class directory and odd ones /dev, so both kinds take up tracked
        // slots. They stay open while the ninth is tried.
        DIR *d = opendir(i % 2 ? "/dev" : kClassDir);
        ASSERT_NE(d, nullptr) << i;
        eight.push_back(d);
    }
    DIR *ninth = opendir("/dev");
    ASSERT_NE(ninth, nullptr);
    const std::vector<entry> plain = read_all(ninth);
    // Compared with libc's count rather than with 0, since a machine may have a real video0.
    EXPECT_EQ(count_named(plain, "video0"), count_named(libc_listing("/dev"), "video0"));
    EXPECT_EQ(stable_names(plain), stable_names(libc_listing("/dev")));
    // Rewinding must not turn a plain stream into one that shows the device.
    rewinddir(ninth);
    EXPECT_EQ(stable_names(read_all(ninth)), stable_names(plain));
    EXPECT_EQ(closedir(ninth), 0);

    // Without a slot there is nothing to make the listing from, so the open fails with ENOENT as
    // for a directory that does not exist.
    if (!exists(kClassDir)) {
        errno = 0;
        EXPECT_EQ(opendir(kClassDir), nullptr);
        EXPECT_EQ(errno, ENOENT);
    }
    // Every tracked stream still lists the device.
    for (size_t i = 0; i < eight.size(); ++i)
        EXPECT_EQ(count_named(read_all(eight[i]), "video0"), 1) << i;
    // A freed slot is taken again.
    EXPECT_EQ(closedir(eight.back()), 0);
    // The closed pointer has to leave the vector, or the last loop would close it a second time.
    eight.pop_back();
    DIR *again = opendir("/dev");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(count_named(read_all(again), "video0"), 1);
    eight.push_back(again);
    for (DIR *d : eight)
        EXPECT_EQ(closedir(d), 0);
}

// Other directories are libc's, also while tracked streams are open.
TEST(ListingStreams, OtherDirectoriesAreUntouched) {
    owc_test::temp_dir tmp;
    // One file is called "video0" to show that the name alone gets no special treatment outside
    // the device's directories.
    for (const char *name : {"a", "video0", "b"})
        close(open((tmp.path() + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    DIR *tracked = opendir(kClassDir);
    ASSERT_NE(tracked, nullptr);
    // One record is consumed, so the tracked stream stands partway through while the other
    // directories are read and rewound.
    ASSERT_NE(readdir(tracked), nullptr);
    for (const std::string &path : {tmp.path(), std::string("/sys/class"), std::string("/")}) {
        DIR *d = opendir(path.c_str());
        ASSERT_NE(d, nullptr) << path;
        std::vector<entry> got = read_all(d);
        rewinddir(d);
        std::vector<entry> again = read_all(d);
        closedir(d);
        std::vector<entry> want = libc_listing(path.c_str());
        ASSERT_EQ(got.size(), want.size()) << path;
        EXPECT_EQ(again.size(), want.size()) << path;
        // Compares position by position, without sorting, so the order of the records must be
        // libc's too.
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, want[i].name) << path;
            EXPECT_EQ(got[i].ino, want[i].ino) << path;
        }
    }
    // The tracked stream carries on where it was.
    const std::vector<entry> rest = read_all(tracked);
    EXPECT_EQ(count_named(rest, "video0"), 1) << describe(rest);
    closedir(tracked);
}

// Streams opened, read and closed from several threads at once each see the
// device entry exactly once.
TEST(ListingStreams, ConcurrentStreamsEachSeeTheDeviceOnce) {
    // Threads only count failures here, and the single check runs after they are joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Each thread holds one stream at a time, so at most four are open together. That stays below
    // the eight tracked streams; beyond them, /dev would be listed without the device.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 40; ++i) {
                // Neighbouring threads start on different directories and each one alternates, so
                // both kinds of stream are opened and closed side by side.
                DIR *d = opendir((t + i) % 2 ? "/dev" : kClassDir);
                if (d == nullptr) {
                    ++bad;
                    continue;
                }
                int seen = 0;
                for (int n = 0; n < 100000; ++n) {
                    // Every third read goes through readdir64. The cast relies on dirent and
                    // dirent64 having the same layout, as they do in glibc on 64-bit Linux.
                    struct dirent *e = (n % 3) ? readdir(d) : reinterpret_cast<struct dirent *>(readdir64(d));
                    if (e == nullptr)
                        break;
                    seen += strcmp(e->d_name, "video0") == 0;
                }
                // Catches both a missing entry and a doubled one.
                if (seen != 1)
                    ++bad;
                closedir(d);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
