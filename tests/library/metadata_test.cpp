// SPDX-License-Identifier: LGPL-2.1-or-later
// Stat family, statx and access, as a preloaded process meets them: the
// device node, the virtual sysfs files and directories get made-up answers
// through every kind of entry point; everything else gets exactly what libc
// itself would have answered.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// ---- reference: libc's own definitions, bypassing the preload -------------

void *libc_handle() {
    // RTLD_NOLOAD hands back the libc already mapped into the process and never loads a second
    // copy. Looking a name up through this handle starts the search in libc itself, so definitions
    // of the same name earlier in the global order are passed over. The static keeps dlopen to a
    // single run.
    static void *handle = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return handle;
}

template <typename Fn>
Fn libc_fn(const char *name) {
    // ADD_FAILURE records the failure but does not leave the function, so a missing name still
    // returns a null pointer. A test that must not call through it asserts the pointer first, as
    // NearMissesGetLibcsOwnAnswer does.
    void *p = dlsym(libc_handle(), name);
    if (p == nullptr)
        ADD_FAILURE() << "libc has no " << name;
    return reinterpret_cast<Fn>(p);
}

// The versioned entry points are no longer declared by the headers; the
// global lookup finds the preloaded definitions first (in sanitizer builds
// the sanitizer's interceptor, which forwards to the next one: ours).
template <typename Fn>
Fn exported_fn(const char *name) {
    // Finding a symbol is not enough: if the preload did not take effect, the lookup would end in
    // libc and the tests would compare libc with itself. dladdr tells which loaded object holds
    // the address, and the name of that object's file decides.
    void *p = dlsym(RTLD_DEFAULT, name);
    Dl_info info{};
    // The order matters: dladdr is asked only about a non-null address, and dli_fname is tested
    // last because the strstr calls below need a string. The failure message uses the same flag to
    // print "none" instead of a null name.
    const bool found = p != nullptr && dladdr(p, &info) != 0 && info.dli_fname != nullptr;
    if (!found || (strstr(info.dli_fname, "libondrave-webcam") == nullptr &&
                   strstr(info.dli_fname, "libasan") == nullptr && strstr(info.dli_fname, "libtsan") == nullptr))
        ADD_FAILURE() << name << " is not the preloaded definition (" << (found ? info.dli_fname : "none") << ")";
    return reinterpret_cast<Fn>(p);
}

using xstat_fn = int (*)(int, const char *, struct stat *);
using fxstat_fn = int (*)(int, int, struct stat *);
using fxstatat_fn = int (*)(int, int, const char *, struct stat *, int);

// ---- expected answers -----------------------------------------------------

struct answer {
    // The fields in which the made-up records differ from one another. The rest of a record, such
    // as owner, inode, block count and times, has one fixed expectation, set in expected_stat and
    // expected_statx.
    mode_t mode;
    nlink_t nlink;
    unsigned rdev_major, rdev_minor;
    off_t size;
};
// Modes are octal with the file type in the upper digits: 020666 is a character device readable
// and writable by all, 040555 a directory without write permission. The order is mode, link count,
// major, minor, size, so this reads as one link, device 81:0, size 0.
constexpr answer kDevice{020666, 1, 81, 0, 0};
constexpr answer kDirectory{040555, 2, 0, 0, 0};
// The class directory and the device's parent where the machine has none.
constexpr answer kHostDirectory{040755, 2, 0, 0, 0};
// The class entry, seen without following it: a link to the device's
// directory, "../../devices/virtual/video4linux/video0" (40 bytes).
constexpr answer kClassLink{0120777, 1, 0, 0, 40};
// A virtual file is a regular file, type 0100000, with read permission for all, 0444. Its size is
// the one thing that varies, so the table of objects passes it in.
constexpr answer file_of(off_t size) {
    return {0100444, 1, 0, 0, size};
}

// Clearing the whole record does two jobs: it fixes the padding, which the memcmp in
// expect_stat_answer also compares, and it makes zero the expected value of whatever is not
// assigned below, such as st_ino, st_dev, st_uid, st_blocks and the times.
struct stat expected_stat(const answer &a) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_mode = a.mode;
    st.st_nlink = a.nlink;
    st.st_rdev = makedev(a.rdev_major, a.rdev_minor);
    st.st_size = a.size;
    st.st_blksize = 4096;
    return st;
}

struct statx expected_statx(const answer &a) {
    struct statx stx;
    memset(&stx, 0, sizeof stx);
    // The mask is the same whatever the caller asked for: the rows in statx_entries request 0,
    // STATX_BTIME or all bits, and this value is expected each time. A virtual answer that echoed
    // the request would fail here.
    stx.stx_mask = 0x7FF;
    stx.stx_blksize = 4096;
    stx.stx_nlink = (uint32_t)a.nlink;
    // The casts narrow to the field widths of struct statx. stx_mode has 16 bits, which still
    // holds the largest mode in use here, 0120777 for the link.
    stx.stx_mode = (uint16_t)a.mode;
    stx.stx_size = (uint64_t)a.size;
    stx.stx_rdev_major = a.rdev_major;
    stx.stx_rdev_minor = a.rdev_minor;
    return stx;
}

// Used for failure messages. The overload for struct statx lets both comparison helpers print the
// two records side by side, since a failed memcmp says nothing about which field differs.
std::string describe(const struct stat &st) {
    char buf[512];
    snprintf(buf, sizeof buf,
             "mode %o nlink %lu rdev %u:%u size %lld blksize %ld blocks %lld uid %u gid %u dev %lu ino %lu "
             "atime %ld.%ld mtime %ld ctime %ld",
             (unsigned)st.st_mode, (unsigned long)st.st_nlink, major(st.st_rdev), minor(st.st_rdev),
             (long long)st.st_size, (long)st.st_blksize, (long long)st.st_blocks, st.st_uid, st.st_gid,
             (unsigned long)st.st_dev, (unsigned long)st.st_ino, (long)st.st_atim.tv_sec, st.st_atim.tv_nsec,
             (long)st.st_mtim.tv_sec, (long)st.st_ctim.tv_sec);
    return buf;
}

std::string describe(const struct statx &x) {
    char buf[512];
    snprintf(buf, sizeof buf,
             "mask %x mode %o nlink %u rdev %u:%u size %llu blksize %u blocks %llu uid %u gid %u dev %u:%u "
             "ino %llu attr %llx/%llx atime %lld btime %lld",
             x.stx_mask, (unsigned)x.stx_mode, x.stx_nlink, x.stx_rdev_major, x.stx_rdev_minor,
             (unsigned long long)x.stx_size, x.stx_blksize, (unsigned long long)x.stx_blocks, x.stx_uid, x.stx_gid,
             x.stx_dev_major, x.stx_dev_minor, (unsigned long long)x.stx_ino, (unsigned long long)x.stx_attributes,
             (unsigned long long)x.stx_attributes_mask, (long long)x.stx_atime.tv_sec, (long long)x.stx_btime.tv_sec);
    return buf;
}

// Whole records compared byte for byte (padding included: the answer clears
// the record first); the description names the fields when they differ.
void expect_stat_answer(const struct stat &got, const answer &a, const std::string &what) {
    const struct stat want = expected_stat(a);
    EXPECT_EQ(memcmp(&got, &want, sizeof want), 0)
        << what << "\n  got  " << describe(got) << "\n  want " << describe(want);
}

void expect_statx_answer(const struct statx &got, const answer &a, const std::string &what) {
    const struct statx want = expected_statx(a);
    EXPECT_EQ(memcmp(&got, &want, sizeof want), 0)
        << what << "\n  got  " << describe(got) << "\n  want " << describe(want);
}

// Records are poisoned before each call, so that a field left unwritten shows.
template <typename T>
void poison(T *record) {
    // The fill is non-zero on purpose of detection: many expected fields are zero, so a record
    // cleared beforehand would hide one that the call never wrote. The size comes from the
    // pointed-to type, so the same helper serves stat and statx.
    memset(record, 0xA5, sizeof *record);
}

// ---- the entry points, as rows --------------------------------------------

// A descriptor of an unrelated directory: absolute paths ignore it.
int tmp_dirfd() {
    // Opened on first use and kept for the life of the process, so the rows that use it share one
    // descriptor and no test may close it.
    static int fd = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

// One way to stat a path, brought to a common signature so that the tests can loop over all of
// them. The version, directory descriptor and flags of an entry point are fixed inside its
// callable.
struct path_entry {
    std::string name;
    std::function<int(const char *, struct stat *)> call;
    bool forwardable;  // a version the real function accepts, so it can be compared
};

// The name of a row is more than a label: nofollow searches it to decide which answer to expect. A
// new row that does not follow a final link must contain "lstat", "lxstat" or "NOFOLLOW", or it
// will be checked against the wrong record.
std::vector<path_entry> path_entries() {
    // Looked up once per call of path_entries and captured by value in the lambdas below, which
    // outlive this function. The odd version arguments, such as 77 or -3, check that a virtual
    // path is answered whatever the version. They are marked not forwardable, so no test compares
    // them with libc.
    auto xstat = exported_fn<xstat_fn>("__xstat");
    auto lxstat = exported_fn<xstat_fn>("__lxstat");
    auto xstat64 = exported_fn<xstat_fn>("__xstat64");
    auto lxstat64 = exported_fn<xstat_fn>("__lxstat64");
    auto fxstatat = exported_fn<fxstatat_fn>("__fxstatat");
    auto fxstatat64 = exported_fn<fxstatat_fn>("__fxstatat64");
    // The cast relies on struct stat and struct stat64 having the same layout, as they do on
    // 64-bit Linux. It lets the 64-bit names share the signature and the comparison helpers of the
    // plain ones.
    auto s64 = [](struct stat *st) { return reinterpret_cast<struct stat64 *>(st); };
    return {
        {"stat", [](const char *p, struct stat *st) { return stat(p, st); }, true},
        {"lstat", [](const char *p, struct stat *st) { return lstat(p, st); }, true},
        {"stat64", [=](const char *p, struct stat *st) { return stat64(p, s64(st)); }, true},
        {"lstat64", [=](const char *p, struct stat *st) { return lstat64(p, s64(st)); }, true},
        {"__xstat(1)", [=](const char *p, struct stat *st) { return xstat(1, p, st); }, true},
        {"__xstat(0)", [=](const char *p, struct stat *st) { return xstat(0, p, st); }, false},
        {"__xstat(77)", [=](const char *p, struct stat *st) { return xstat(77, p, st); }, false},
        {"__lxstat(1)", [=](const char *p, struct stat *st) { return lxstat(1, p, st); }, true},
        {"__lxstat(-3)", [=](const char *p, struct stat *st) { return lxstat(-3, p, st); }, false},
        {"__xstat64(1)", [=](const char *p, struct stat *st) { return xstat64(1, p, st); }, true},
        {"__xstat64(3)", [=](const char *p, struct stat *st) { return xstat64(3, p, st); }, false},
        {"__lxstat64(1)", [=](const char *p, struct stat *st) { return lxstat64(1, p, st); }, true},
        {"fstatat(AT_FDCWD, 0)", [](const char *p, struct stat *st) { return fstatat(AT_FDCWD, p, st, 0); }, true},
        {"fstatat(AT_FDCWD, NOFOLLOW)",
         [](const char *p, struct stat *st) { return fstatat(AT_FDCWD, p, st, AT_SYMLINK_NOFOLLOW); }, true},
        {"fstatat(/tmp fd, 0)", [](const char *p, struct stat *st) { return fstatat(tmp_dirfd(), p, st, 0); }, true},
        {"fstatat(-1, 0)", [](const char *p, struct stat *st) { return fstatat(-1, p, st, 0); }, true},
        {"fstatat64(AT_FDCWD, NO_AUTOMOUNT)",
         [=](const char *p, struct stat *st) { return fstatat64(AT_FDCWD, p, s64(st), AT_NO_AUTOMOUNT); }, true},
        {"fstatat64(/tmp fd, EMPTY_PATH)",
         [=](const char *p, struct stat *st) { return fstatat64(tmp_dirfd(), p, s64(st), AT_EMPTY_PATH); }, true},
        {"__fxstatat(1, AT_FDCWD)", [=](const char *p, struct stat *st) { return fxstatat(1, AT_FDCWD, p, st, 0); },
         true},
        {"__fxstatat(9, /tmp fd)", [=](const char *p, struct stat *st) { return fxstatat(9, tmp_dirfd(), p, st, 0); },
         false},
        {"__fxstatat64(1, /tmp fd, NOFOLLOW)",
         [=](const char *p, struct stat *st) { return fxstatat64(1, tmp_dirfd(), p, st, AT_SYMLINK_NOFOLLOW); }, true},
    };
}

// Plain data instead of a callable, because the forwarding test has to pass exactly the same
// descriptor, flags and mask to libc's statx as to the preloaded one.
struct statx_entry {
    std::string name;
    int dirfd;
    int flags;
    unsigned mask;
};

// The last row asks for all mask bits, including the reserved one that Linux refuses with EINVAL.
// For a virtual path the call must still succeed, while for a forwarded path that refusal has to
// reach the caller. Its descriptor of -1 does no harm because the paths used with these rows are
// absolute.
std::vector<statx_entry> statx_entries() {
    return {
        {"statx(AT_FDCWD, 0, 0)", AT_FDCWD, 0, 0},
        {"statx(AT_FDCWD, 0, TYPE)", AT_FDCWD, 0, STATX_TYPE},
        {"statx(AT_FDCWD, NOFOLLOW, BASIC)", AT_FDCWD, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS},
        {"statx(/tmp fd, 0, ALL)", tmp_dirfd(), 0, STATX_ALL},
        {"statx(/tmp fd, SYNC_AS_STAT, BTIME)", tmp_dirfd(), AT_STATX_SYNC_AS_STAT, STATX_BTIME},
        {"statx(-1, DONT_SYNC, ~0)", -1, AT_STATX_DONT_SYNC, 0xFFFFFFFFu},
    };
}

int call_statx(const statx_entry &e, const char *path, struct statx *stx) {
    return statx(e.dirfd, path, e.flags, e.mask, stx);
}

// ---- the three objects ----------------------------------------------------

// An entry point that reports a final link rather than following it.
bool nofollow(const std::string &entry_name) {
    // Both spellings are needed: "__lxstat(1)" does not contain "lstat", because of the x. The
    // flag is matched in capitals, as the row names write it, and "fstatat(AT_FDCWD, 0)" matches
    // none of the three marks.
    for (const char *mark : {"lstat", "lxstat", "NOFOLLOW"})
        if (entry_name.find(mark) != std::string::npos)
            return true;
    return false;
}

// The optional fields come last, so a row that needs only a path and an answer can leave them out.
// want_nofollow is a pointer and must refer to an object with static lifetime such as kClassLink,
// since the table keeps no copy of it.
struct object_case {
    const char *path;
    answer want;
    const answer *want_nofollow = nullptr;  // null: the same as want
    bool host_dir = false;                  // answered only where the machine lacks it
};

// Whether an object case applies on this machine, and its answer for an
// entry point that does or does not follow a final link.
bool applies(const object_case &o) {
    // Only rows marked host_dir cost a look at the machine. The others apply everywhere, because
    // the virtual device's own names are answered whether or not the machine has anything there.
    return !o.host_dir || !owc_test::exists_on_machine(o.path);
}
const answer &wanted(const object_case &o, bool no_follow) {
    // For example, stat on /sys/class/video4linux/video0 expects kDirectory, and lstat on it
    // expects kClassLink. With a trailing slash the row has no second answer, so lstat expects the
    // directory as well.
    return no_follow && o.want_nofollow != nullptr ? *o.want_nofollow : o.want;
}

// The same file is reached by several paths and must show the same size on each: uevent is 32
// bytes through the class, the character device and the devices directory. The size of name, 23,
// is also what the opened file reports in VirtualFileDescriptorIsTheMemoryFile. A change to the
// contents must be carried through all these rows.
const object_case kObjects[] = {
    {"/dev/video0", kDevice},
    {"/sys/class/video4linux/video0/name", file_of(23)},
    {"/sys/class/video4linux/video0/dev", file_of(5)},
    {"/sys/class/video4linux/video0/index", file_of(2)},
    {"/sys/class/video4linux/video0/uevent", file_of(32)},
    {"/sys/dev/char/81:0/uevent", file_of(32)},
    {"/sys/class/video4linux/video0", kDirectory, &kClassLink},
    {"/sys/class/video4linux/video0/", kDirectory},  // a trailing slash follows the link
    {"/sys/class/video4linux/video0//", kDirectory},
    {"/sys/dev/char/81:0", kDirectory},
    {"/sys/dev/char/81:0/", kDirectory},
    {"/sys/devices/virtual/video4linux/video0", kDirectory},
    {"/sys/devices/virtual/video4linux/video0/", kDirectory},
    {"/sys/devices/virtual/video4linux/video0/name", file_of(23)},
    {"/sys/devices/virtual/video4linux/video0/dev", file_of(5)},
    {"/sys/devices/virtual/video4linux/video0/index", file_of(2)},
    {"/sys/devices/virtual/video4linux/video0/uevent", file_of(32)},
    {"/sys/class/video4linux", kHostDirectory, nullptr, true},
    {"/sys/class/video4linux/", kHostDirectory, nullptr, true},
    {"/sys/devices/virtual/video4linux", kHostDirectory, nullptr, true},
    {"/sys/devices/virtual/video4linux//", kHostDirectory, nullptr, true},
    {"/sys/class/video4linux/.", kHostDirectory, nullptr, true},  // as ls -a asks
    {"/sys/class/video4linux/video0/.", kDirectory},
    {"/sys/devices/virtual/video4linux/video0/./", kDirectory},
    {"/sys/dev/char/81:0/.", kDirectory},
    {"/sys/devices/virtual/video4linux/./", kHostDirectory, nullptr, true},
};

// Runs the full product of entry points and objects. A non-zero return ends the test at once,
// because the poisoned record would then only add a misleading second failure. A wrong record or
// errno is noted, and the loop goes on to the next object.
TEST(MetadataAnswers, EveryObjectThroughEveryPathEntryPoint) {
    for (const path_entry &e : path_entries()) {
        for (const object_case &o : kObjects) {
            if (!applies(o))
                continue;
            struct stat st;
            poison(&st);
            // No Linux error has this number, so a call that writes errno at all, even to clear
            // it, is noticed. A successful virtual answer has to leave the caller's errno as it
            // was.
            errno = 4242;
            const int rc = e.call(o.path, &st);
            const std::string what = e.name + " " + o.path;
            ASSERT_EQ(rc, 0) << what << ": " << strerror(errno);
            EXPECT_EQ(errno, 4242) << what << ": errno changed";
            expect_stat_answer(st, wanted(o, nofollow(e.name)), what);
        }
    }
}

// Here the choice between link and directory comes from the flags field itself and not from the
// row's name. The mask must have no influence, which is why every row is held to the same complete
// record.
TEST(MetadataAnswers, EveryObjectThroughStatxWithAnyMask) {
    for (const statx_entry &e : statx_entries()) {
        for (const object_case &o : kObjects) {
            if (!applies(o))
                continue;
            struct statx stx;
            poison(&stx);
            errno = 4242;
            const int rc = call_statx(e, o.path, &stx);
            const std::string what = e.name + " " + o.path;
            ASSERT_EQ(rc, 0) << what << ": " << strerror(errno);
            EXPECT_EQ(errno, 4242) << what << ": errno changed";
            expect_statx_answer(stx, wanted(o, (e.flags & AT_SYMLINK_NOFOLLOW) != 0), what);
        }
    }
}

// ---- forwarded paths: libc's answer, untouched -----------------------------

// Near misses of the virtual names and ordinary paths. The kernel's answer is
// whatever it is on this machine; the preloaded call must give the same.
// (The class directory itself is forwarded where the machine has one.)
const char *const kForwardedPaths[] = {
    "/sys/dev/char",
    "/sys/dev/char/",
    "/dev/video0/",  // the device path is matched exactly
    "/dev//video0",
    "/dev/./video0",
    "/dev/video00",
    "/dev/video1",
    "/sys/class/video4linux/video0/name/",  // files take no trailing slash
    "/sys//class/video4linux/video0/name",
    "/sys/class/video4linux/video0/nam",
    "/sys/class/video4linux/video1/name",
    "/sys/dev/char/81:1",
    "/sys/devices/virtual/video4linux/video1",
    "/sys/devices/virtual",
    "/sys/class/video4linu",
    "/dev/null",
    "/dev",
    "/",
};

// The two records come from separate calls on a live system, so sizes, link counts and times could
// change in between and are not compared. Device and inode together identify the file, and a
// made-up record, whose inode is 0, would not match a real one.
void expect_same_stat(const struct stat &got, const struct stat &want, const std::string &what) {
    EXPECT_EQ(got.st_dev, want.st_dev) << what;
    EXPECT_EQ(got.st_ino, want.st_ino) << what;
    EXPECT_EQ(got.st_mode, want.st_mode) << what;
    EXPECT_EQ(got.st_rdev, want.st_rdev) << what;
    EXPECT_EQ(got.st_uid, want.st_uid) << what;
}

// The paths are close to the virtual names but must not match them. Whether they exist depends on
// the machine, so no result is written down: libc is asked first and the preloaded call must
// return the same code, the same file or the same errno.
TEST(MetadataForwarding, NearMissesGetLibcsOwnAnswer) {
    auto real_stat = libc_fn<int (*)(const char *, struct stat *)>("stat");
    auto real_lstat = libc_fn<int (*)(const char *, struct stat *)>("lstat");
    auto real_statx = libc_fn<int (*)(int, const char *, int, unsigned, struct statx *)>("statx");
    // A null reference function is fatal here, as it would be called through in the loop below.
    ASSERT_TRUE(real_stat && real_lstat && real_statx);
    for (const char *path : kForwardedPaths) {
        struct stat want;
        errno = 0;
        const int want_rc = real_stat(path, &want);
        // Saved straight away, since later calls overwrite errno.
        const int want_errno = errno;
        for (const path_entry &e : path_entries()) {
            if (!e.forwardable)
                continue;
            // The followed result is the default, replaced by lstat's for the rows that do not
            // follow. The reference has to match the entry point, since a path that is a link on
            // this machine, as /dev/video1 could be, gives a different inode and mode for the two.
            struct stat want_here = want;
            int want_rc_here = want_rc, want_errno_here = want_errno;
            if (nofollow(e.name)) {
                errno = 0;
                want_rc_here = real_lstat(path, &want_here);
                want_errno_here = errno;
            }
            struct stat st;
            poison(&st);
            errno = 4242;
            const int rc = e.call(path, &st);
            const std::string what = e.name + " " + path;
            ASSERT_EQ(rc, want_rc_here) << what;
            // Success and failure follow different rules: after a success errno must still hold
            // the 4242 set above, after a failure it must be the error libc gave for this path.
            if (rc == 0) {
                EXPECT_EQ(errno, 4242) << what;
                expect_same_stat(st, want_here, what);
            } else {
                EXPECT_EQ(errno, want_errno_here) << what;
            }
        }
        for (const statx_entry &e : statx_entries()) {
            struct statx want_x, got_x;
            errno = 0;
            // Asked again for each row because the result depends on flags and mask: the row with
            // all mask bits fails even where the path exists. The fields of want_x are read only
            // when the call succeeded.
            const int want_x_rc = real_statx(e.dirfd, path, e.flags, e.mask, &want_x);
            const int want_x_errno = errno;
            poison(&got_x);
            errno = 4242;
            const int rc = call_statx(e, path, &got_x);
            const std::string what = e.name + " " + path;
            ASSERT_EQ(rc, want_x_rc) << what;
            if (rc == 0) {
                EXPECT_EQ(errno, 4242) << what;
                EXPECT_EQ(got_x.stx_ino, want_x.stx_ino) << what;
                EXPECT_EQ(got_x.stx_mode, want_x.stx_mode) << what;
                // The kernel fills the mask according to the request and the filesystem, so it can
                // differ from row to row. Equality here shows that a forwarded call does not get
                // the fixed mask of a virtual record.
                EXPECT_EQ(got_x.stx_mask, want_x.stx_mask) << what;
            } else {
                EXPECT_EQ(errno, want_x_errno) << what;
            }
        }
    }
}

// The ".." of a stand-in or of a virtual directory is its parent: the
// machine's own directory, answered as the machine answers it, or a stand-in.
TEST(MetadataAnswers, DotDotLeadsToTheParent) {
    struct row {
        const char *path, *parent;
    };
    // Two levels are covered: the parent of a directory that may be virtual, such as /sys/class,
    // and the parent of the device's own directory. The class entry is the telling case: taken as
    // text, its ".." would be /sys/class/video4linux, but following the link first leads to
    // /sys/devices/virtual/video4linux.
    const row rows[] = {
        {"/sys/class/video4linux/..", "/sys/class"},
        {"/sys/devices/virtual/video4linux/../", "/sys/devices/virtual"},
        {"/sys/dev/char/81:0/..", "/sys/dev/char"},
        // The class entry leads to the device's directory, and so does "..".
        {"/sys/class/video4linux/video0/..", "/sys/devices/virtual/video4linux"},
        {"/sys/devices/virtual/video4linux/video0/..", "/sys/devices/virtual/video4linux"},
    };
    auto real_stat = libc_fn<int (*)(const char *, struct stat *)>("stat");
    auto real_statx = libc_fn<int (*)(int, const char *, int, unsigned, struct statx *)>("statx");
    for (const row &r : rows) {
        if (owc_test::exists_on_machine(r.path))
            continue;  // the machine's own path: forwarded
        // Take a machine without any video4linux directory. For /sys/class/video4linux/.. the
        // parent /sys/class exists, so the answer must be the machine's record of it. For
        // /sys/class/video4linux/video0/.. the parent is missing too, so kHostDirectory is
        // expected. The record want is filled in the first case only and must not be read in the
        // second.
        const bool stand_in = !owc_test::exists_on_machine(r.parent);
        struct stat want;
        if (!stand_in) {
            ASSERT_EQ(real_stat(r.parent, &want), 0) << r.parent;
        }
        // No row is skipped here, not even those with versions that are not forwardable: the path
        // is virtual, so the call has to succeed for any version, even when the record it returns
        // is that of a real parent. One reference serves stat and lstat alike, because ".." never
        // names a link.
        for (const path_entry &e : path_entries()) {
            struct stat st;
            poison(&st);
            errno = 4242;
            ASSERT_EQ(e.call(r.path, &st), 0) << e.name << " " << r.path;
            EXPECT_EQ(errno, 4242);
            if (stand_in) {
                expect_stat_answer(st, kHostDirectory, e.name + " " + r.path);
            } else {
                expect_same_stat(st, want, e.name + " " + r.path);
            }
        }
        struct statx want_x, got_x;
        ASSERT_EQ(statx(AT_FDCWD, r.path, 0, STATX_BASIC_STATS, &got_x), 0) << r.path;
        if (stand_in) {
            expect_statx_answer(got_x, kHostDirectory, r.path);
        } else {
            ASSERT_EQ(real_statx(AT_FDCWD, r.parent, 0, STATX_BASIC_STATS, &want_x), 0);
            EXPECT_EQ(got_x.stx_ino, want_x.stx_ino) << r.path;
            // The modification time belongs to the real directory, so together with the inode it
            // shows that the machine's record was passed on and not a made-up one, whose times are
            // zero.
            EXPECT_EQ(got_x.stx_mtime.tv_sec, want_x.stx_mtime.tv_sec) << r.path;
        }
        EXPECT_EQ(access(r.path, R_OK | X_OK), 0) << r.path;
    }
}

// The directory descriptor is never resolved: a relative name is tested as
// written, so it is never one of ours, whatever the descriptor refers to.
TEST(MetadataForwarding, RelativePathsAreNeverVirtual) {
    auto real_fstatat = libc_fn<int (*)(int, const char *, struct stat *, int)>("fstatat");
    auto real_access = libc_fn<int (*)(const char *, int)>("access");
    auto fxstatat = exported_fn<fxstatat_fn>("__fxstatat");
    // The three directories are chosen so that descriptor plus relative name would spell a virtual
    // path if joined: /dev with "video0", / with "dev/video0", /sys/class with
    // "video4linux/video0".
    const int dev_fd = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int root_fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int class_fd = open("/sys/class", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dev_fd, 0);
    ASSERT_GE(root_fd, 0);
    ASSERT_GE(class_fd, 0);

    // Exactly one base applies to a row: a real descriptor with cwd null, or AT_FDCWD with the
    // directory to change to before the calls.
    struct rel_case {
        int dirfd;
        const char *cwd;  // for AT_FDCWD rows
        const char *path;
    };
    const rel_case cases[] = {
        {dev_fd, nullptr, "video0"},
        {dev_fd, nullptr, "./video0"},
        {root_fd, nullptr, "dev/video0"},
        {root_fd, nullptr, "sys/class/video4linux/video0/name"},
        {root_fd, nullptr, "sys/dev/char/81:0"},
        {class_fd, nullptr, "video4linux/video0"},
        {AT_FDCWD, "/dev", "video0"},
        {AT_FDCWD, "/", "dev/video0"},
        {AT_FDCWD, "/", "sys/class/video4linux/video0/uevent"},
        {AT_FDCWD, "/", ""},
        {dev_fd, nullptr, ""},  // empty path without AT_EMPTY_PATH
    };
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end of each pass, before the next row and the tests that follow.
    char saved_cwd[PATH_MAX];
    ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
    for (const rel_case &c : cases) {
        if (c.cwd != nullptr) {
            ASSERT_EQ(chdir(c.cwd), 0);
        }
        const std::string what = std::string(c.cwd ? c.cwd : "(dirfd)") + " + \"" + c.path + "\"";
        struct stat want, got;
        errno = 0;
        // libc resolves the name against the same base and sets the expectation. For the rows with
        // an empty path and no AT_EMPTY_PATH this is a failure with ENOENT, which the preloaded
        // calls must repeat.
        const int want_rc = real_fstatat(c.dirfd, c.path, &want, 0);
        const int want_errno = errno;

        // The rows are rebuilt for each case because their lambdas capture c and got by reference.
        // All write into the same got, so it is poisoned again before each call, and a result left
        // by the row before cannot pass for a new one.
        struct {
            const char *name;
            std::function<int()> call;
        } rows[] = {
            {"fstatat", [&] { return fstatat(c.dirfd, c.path, &got, 0); }},
            {"fstatat64", [&] { return fstatat64(c.dirfd, c.path, reinterpret_cast<struct stat64 *>(&got), 0); }},
            {"__fxstatat", [&] { return fxstatat(1, c.dirfd, c.path, &got, 0); }},
            {"statx",
             [&] {
                 // statx fills a record of another type, so the two fields compared below, mode
                 // and inode, are copied into got. The rest of got stays poisoned and must not be
                 // checked for this row.
                 struct statx stx;
                 const int r = statx(c.dirfd, c.path, 0, STATX_BASIC_STATS, &stx);
                 if (r == 0) {
                     got.st_mode = stx.stx_mode;
                     got.st_ino = stx.stx_ino;
                 }
                 return r;
             }},
        };
        for (auto &row : rows) {
            poison(&got);
            errno = 0;
            const int rc = row.call();
            ASSERT_EQ(rc, want_rc) << row.name << " " << what;
            if (rc == 0) {
                EXPECT_EQ(got.st_ino, want.st_ino) << row.name << " " << what;
                EXPECT_EQ(got.st_mode, want.st_mode) << row.name << " " << what;
            } else {
                EXPECT_EQ(errno, want_errno) << row.name << " " << what;
            }
        }
        // stat and access take no directory descriptor, so they can be tested only in the rows
        // that work through the current directory.
        if (c.dirfd == AT_FDCWD) {
            struct stat st;
            errno = 0;
            EXPECT_EQ(stat(c.path, &st), want_rc) << "stat " << what;
            if (want_rc != 0) {
                EXPECT_EQ(errno, want_errno) << "stat " << what;
            }
            // Both sides start from errno 0, which allows errno to be compared without first
            // asking whether the call succeeded.
            errno = 0;
            const int want_access = real_access(c.path, R_OK | W_OK);
            const int want_access_errno = errno;
            errno = 0;
            EXPECT_EQ(access(c.path, R_OK | W_OK), want_access) << "access " << what;
            EXPECT_EQ(errno, want_access_errno) << "access " << what;
        }
        ASSERT_EQ(chdir(saved_cwd), 0);
    }
    close(dev_fd);
    close(root_fd);
    close(class_fd);
}

// ---- descriptors ----------------------------------------------------------

struct fd_entry {
    const char *name;
    std::function<int(int, struct stat *)> call;
};

// The descriptor counterpart of path_entries. Versions 0 and 5 have the same purpose as the odd
// versions there: a device descriptor must be answered whatever the version says.
std::vector<fd_entry> fd_entries() {
    auto fxstat = exported_fn<fxstat_fn>("__fxstat");
    auto fxstat64 = exported_fn<fxstat_fn>("__fxstat64");
    return {
        {"fstat", [](int fd, struct stat *st) { return fstat(fd, st); }},
        {"fstat64", [](int fd, struct stat *st) { return fstat64(fd, reinterpret_cast<struct stat64 *>(st)); }},
        {"__fxstat(1)", [=](int fd, struct stat *st) { return fxstat(1, fd, st); }},
        {"__fxstat(0)", [=](int fd, struct stat *st) { return fxstat(0, fd, st); }},
        {"__fxstat64(1)", [=](int fd, struct stat *st) { return fxstat64(1, fd, st); }},
        {"__fxstat64(5)", [=](int fd, struct stat *st) { return fxstat64(5, fd, st); }},
    };
}

// An ASSERT in a helper leaves only the helper, so the calling test carries on after a failure
// here. The text in what tells the several calls within one test apart.
void expect_device_descriptor(int fd, const std::string &what) {
    for (const fd_entry &e : fd_entries()) {
        struct stat st;
        poison(&st);
        errno = 4242;
        ASSERT_EQ(e.call(fd, &st), 0) << e.name << " " << what << ": " << strerror(errno);
        EXPECT_EQ(errno, 4242) << e.name << " " << what;
        expect_stat_answer(st, kDevice, std::string(e.name) + " " + what);
    }
}

// Descriptor numbers that are not devices get libc's answer.
void expect_forwarded_descriptor(int fd, const std::string &what) {
    auto real_fstat = libc_fn<int (*)(int, struct stat *)>("fstat");
    struct stat want;
    errno = 0;
    const int want_rc = real_fstat(fd, &want);
    const int want_errno = errno;
    for (const fd_entry &e : fd_entries()) {
        // There is no forwardable flag for descriptors, so the name decides: "fstat", "fstat64"
        // and the names containing "(1)" stay, while "__fxstat(0)" and "__fxstat64(5)" are
        // skipped. A new row has to follow this naming to be compared with libc.
        if (strstr(e.name, "(1)") == nullptr && strcmp(e.name, "fstat") != 0 && strcmp(e.name, "fstat64") != 0)
            continue;  // only versions the real function accepts
        struct stat st;
        poison(&st);
        errno = 0;
        ASSERT_EQ(e.call(fd, &st), want_rc) << e.name << " " << what;
        if (want_rc == 0)
            expect_same_stat(st, want, std::string(e.name) + " " + what);
        else
            EXPECT_EQ(errno, want_errno) << e.name << " " << what;
    }
}

TEST(MetadataDescriptors, DeviceAndDuplicateAnswerUntilTheLastClose) {
    // Held by pointer so that it can be destroyed in the middle of the test, before the descriptor
    // numbers are used again.
    auto source = std::make_unique<owc_test::frame_source>();
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    const int dup_fd = dup(fd);
    ASSERT_GE(dup_fd, 0);
    expect_device_descriptor(fd, "device fd");
    expect_device_descriptor(dup_fd, "dup of device fd");

    // Closing the original must not end the tracking of its duplicate: both refer to one open
    // device, and the duplicate is checked again after this.
    ASSERT_EQ(close(fd), 0);
    expect_device_descriptor(dup_fd, "dup after the original's close");
    ASSERT_EQ(close(dup_fd), 0);
    // The source's thread opens and closes descriptors of its own; once it is
    // gone the two numbers stay free until this test reuses them.
    source.reset();
    expect_forwarded_descriptor(fd, "closed device fd");  // EBADF from libc
    expect_forwarded_descriptor(dup_fd, "closed dup");
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    for (int number : {fd, dup_fd}) {
        // Puts /dev/null on a number that used to be the device. If the library still remembered
        // that number, fstat would answer 81:0; the check below wants 1:3, the number Linux gives
        // /dev/null.
        ASSERT_EQ(dup2(null_fd, number), number);
        expect_forwarded_descriptor(number, "reused number");
        struct stat st;
        ASSERT_EQ(fstat(number, &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_rdev, makedev(1, 3));
        close(number);
    }
    close(null_fd);
}

// AT_EMPTY_PATH names the descriptor itself, which is the socket underneath.
TEST(MetadataDescriptors, EmptyPathOnDeviceDescriptorIsForwarded) {
    owc_test::frame_source source;
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    auto fxstatat = exported_fn<fxstatat_fn>("__fxstatat");
    auto fxstatat64 = exported_fn<fxstatat_fn>("__fxstatat64");
    struct stat st;
    // The record is poisoned again before each of the calls below, so the socket mode left by one
    // cannot satisfy the check of the next.
    poison(&st);
    ASSERT_EQ(fstatat(fd, "", &st, AT_EMPTY_PATH), 0) << strerror(errno);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << describe(st);
    poison(&st);
    ASSERT_EQ(fstatat64(fd, "", reinterpret_cast<struct stat64 *>(&st), AT_EMPTY_PATH), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << describe(st);
    poison(&st);
    ASSERT_EQ(fxstatat(1, fd, "", &st, AT_EMPTY_PATH), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << describe(st);
    poison(&st);
    ASSERT_EQ(fxstatat64(1, fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << describe(st);
    struct statx stx;
    poison(&stx);
    ASSERT_EQ(statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &stx), 0);
    EXPECT_TRUE(S_ISSOCK(stx.stx_mode)) << describe(stx);
    // The inode is 0 in a made-up record, so a non-zero one confirms that the kernel answered.
    EXPECT_NE(stx.stx_ino, 0u);
    // While the plain fstat of the same descriptor is the device's.
    expect_device_descriptor(fd, "device fd");
    close(fd);
}

// A duplicate the alias table had no room for is not a device descriptor.
TEST(MetadataDescriptors, UntrackedDuplicateIsForwarded) {
    owc_test::frame_source source;
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::vector<int> dups;
    struct stat st;
    // 64 duplicates fit in the table. Each is checked as soon as it is made, so a smaller table
    // fails at the exact alias that found no room, and not merely somewhere in the loop.
    for (int i = 0; i < 64; ++i) {
        const int d = dup(fd);
        ASSERT_GE(d, 0);
        dups.push_back(d);
        ASSERT_EQ(fstat(d, &st), 0);
        ASSERT_TRUE(S_ISCHR(st.st_mode)) << "alias " << i << ": " << describe(st);
    }
    // The 65th duplicate. dup itself must still succeed, but the number is not tracked, so fstat
    // passes through and reports the socket.
    const int extra = dup(fd);
    ASSERT_GE(extra, 0);
    poison(&st);
    ASSERT_EQ(fstat(extra, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << describe(st);
    close(extra);
    for (int d : dups)
        close(d);
    // Closing the aliases, and the untracked one before them, must not take the original's entry
    // along.
    expect_device_descriptor(fd, "original after its aliases closed");
    close(fd);
}

// A virtual file's descriptor is an anonymous memory file, stat'ed for real.
TEST(MetadataDescriptors, VirtualFileDescriptorIsTheMemoryFile) {
    const int fd = open("/sys/class/video4linux/video0/name", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    auto real_fstat = libc_fn<int (*)(int, struct stat *)>("fstat");
    struct stat want, got;
    // Both calls look at the same open file, so the comparison shows that the preloaded fstat adds
    // nothing of its own. The size of 23 has to agree with the one stat reports for the path.
    ASSERT_EQ(real_fstat(fd, &want), 0);
    ASSERT_EQ(fstat(fd, &got), 0);
    expect_same_stat(got, want, "virtual file fd");
    EXPECT_TRUE(S_ISREG(got.st_mode));
    EXPECT_EQ(got.st_size, 23);
    EXPECT_NE(got.st_ino, 0u);  // not the made-up answer
    close(fd);
}

// ---- access ---------------------------------------------------------------

TEST(MetadataAccess, ModesOnTheThreeObjects) {
    // Cannot be 0, because 0 is a real expectation in this table: the device rows require errno to
    // be cleared, while the virtual files and directories must leave it alone on success.
    constexpr int kUntouched = -1;
    struct access_case {
        const char *path;
        int mode;
        int rc;
        int err;  // kUntouched: errno stays as the caller left it
    };
    // One refused bit refuses the whole request: /sys/dev/char/81:0/uevent with R_OK | W_OK gives
    // -1 and EACCES, although R_OK alone would be granted.
    const access_case cases[] = {
        // The device: granted whatever the mode, errno cleared.
        {"/dev/video0", F_OK, 0, 0},
        {"/dev/video0", R_OK, 0, 0},
        {"/dev/video0", W_OK, 0, 0},
        {"/dev/video0", X_OK, 0, 0},
        {"/dev/video0", R_OK | W_OK, 0, 0},
        {"/dev/video0", R_OK | W_OK | X_OK, 0, 0},
        // A virtual file: read-only, but search is granted too.
        {"/sys/class/video4linux/video0/name", F_OK, 0, kUntouched},
        {"/sys/class/video4linux/video0/name", R_OK, 0, kUntouched},
        {"/sys/class/video4linux/video0/dev", X_OK, 0, kUntouched},
        {"/sys/class/video4linux/video0/uevent", W_OK, -1, EACCES},
        {"/sys/dev/char/81:0/uevent", R_OK | W_OK, -1, EACCES},
        // A virtual directory.
        {"/sys/class/video4linux/video0", R_OK | X_OK, 0, kUntouched},
        {"/sys/class/video4linux/video0/", F_OK, 0, kUntouched},
        {"/sys/dev/char/81:0", R_OK | X_OK, 0, kUntouched},
        {"/sys/dev/char/81:0", W_OK, -1, EACCES},
        {"/sys/class/video4linux/video0//", R_OK | W_OK | X_OK, -1, EACCES},
    };
    for (const access_case &c : cases) {
        errno = 4242;
        EXPECT_EQ(access(c.path, c.mode), c.rc) << c.path << " mode " << c.mode;
        EXPECT_EQ(errno, c.err == kUntouched ? 4242 : c.err) << c.path << " mode " << c.mode;
    }

    auto real_access = libc_fn<int (*)(const char *, int)>("access");
    for (const char *path : kForwardedPaths) {
        for (int mode : {F_OK, R_OK, W_OK, R_OK | X_OK}) {
            errno = 4242;
            const int want = real_access(path, mode);
            const int want_errno = errno;
            // Set to the same start value as before libc's call. The errno check then also covers
            // the granted cases, where both calls should leave the same value behind.
            errno = 4242;
            EXPECT_EQ(access(path, mode), want) << path << " mode " << mode;
            EXPECT_EQ(errno, want_errno) << path << " mode " << mode;
        }
    }
}

// ---- links, canonical paths, extended attributes ---------------------------

constexpr const char *kClassTarget = "../../devices/virtual/video4linux/video0";

TEST(MetadataLinks, ReadlinkOfTheClassEntryNamesTheDeviceDirectory) {
    using readlink_call = std::function<ssize_t(const char *, char *, size_t)>;
    // The checked forms take the true size of the buffer as an extra last argument, and glibc's
    // own versions abort when the length asked for exceeds it. The rows below stay within that
    // limit, one with equal sizes and one with a byte to spare.
    auto readlink_chk = exported_fn<ssize_t (*)(const char *, char *, size_t, size_t)>("__readlink_chk");
    auto readlinkat_chk = exported_fn<ssize_t (*)(int, const char *, char *, size_t, size_t)>("__readlinkat_chk");
    const struct {
        const char *name;
        readlink_call call;
    } calls[] = {
        {"readlink", readlink},
        {"readlinkat(/tmp fd)", [](const char *p, char *b, size_t n) { return readlinkat(tmp_dirfd(), p, b, n); }},
        {"__readlink_chk", [=](const char *p, char *b, size_t n) { return readlink_chk(p, b, n, n); }},
        {"__readlinkat_chk(AT_FDCWD)",
         [=](const char *p, char *b, size_t n) { return readlinkat_chk(AT_FDCWD, p, b, n, n + 1); }},
    };
    struct row {
        const char *path;
        const char *target;  // null: not a link, EINVAL
    };
    const row rows[] = {
        {"/sys/class/video4linux/video0", kClassTarget},
        {"/sys/class/video4linux/video0/", nullptr},  // the slash follows the link
        {"/sys/devices/virtual/video4linux/video0", nullptr},
        {"/sys/class/video4linux/video0/name", nullptr},
        {"/sys/dev/char/81:0", nullptr},
        {"/dev/video0", nullptr},
    };
    for (const row &r : rows) {
        for (const auto &c : calls) {
            char buf[256];
            memset(buf, 'x', sizeof buf);
            errno = 4242;
            // One byte is held back so that buf[n] lies inside the array even if the call fills
            // all it was offered. For the class entry n is 40, and buf[40] must still be the 'x'
            // from the memset.
            const ssize_t n = c.call(r.path, buf, sizeof buf - 1);
            if (r.target == nullptr) {
                EXPECT_EQ(n, -1) << c.name << " " << r.path;
                EXPECT_EQ(errno, EINVAL) << c.name << " " << r.path;
                continue;
            }
            ASSERT_EQ(n, (ssize_t)strlen(r.target)) << c.name << " " << r.path << ": " << strerror(errno);
            EXPECT_EQ(std::string(buf, (size_t)n), r.target);
            EXPECT_EQ(buf[n], 'x') << "no terminating NUL, as readlink";
            EXPECT_EQ(errno, 4242);
        }
    }
    // A short buffer gets the first bytes, untruncated length not reported.
    char small[8];
    // readlink cuts silently: of the 40 bytes of the target 8 fit, and 8 is what it returns. The
    // caller cannot tell this from a target of exactly 8 bytes.
    EXPECT_EQ(readlink("/sys/class/video4linux/video0", small, sizeof small), 8);
    EXPECT_EQ(std::string(small, 8), "../../de");

    // Ordinary paths: libc's answer.
    auto real_readlink = libc_fn<ssize_t (*)(const char *, char *, size_t)>("readlink");
    for (const char *path : {"/proc/self/exe", "/sys/class/video4linux/video1", "/dev/null", "/sys/dev/char/81:1"}) {
        char want[PATH_MAX], got[PATH_MAX];
        errno = 0;
        const ssize_t want_n = real_readlink(path, want, sizeof want);
        const int want_errno = errno;
        errno = 0;
        const ssize_t got_n = readlink(path, got, sizeof got);
        ASSERT_EQ(got_n, want_n) << path;
        if (got_n < 0)
            EXPECT_EQ(errno, want_errno) << path;
        else
            EXPECT_EQ(std::string(got, (size_t)got_n), std::string(want, (size_t)want_n)) << path;
    }
}

TEST(MetadataLinks, RealpathReachesTheDeviceDirectory) {
    struct row {
        const char *path, *want;  // want null: libc's own answer
    };
    // Row four shows the order of resolution. The doubled slash and the "." vanish, video0 is a
    // link and leads to /sys/devices/virtual/video4linux/video0, the ".." after it goes to
    // /sys/devices/virtual/video4linux, and "video0/name" is added there. The names under
    // /sys/dev/char/81:0 resolve to themselves.
    const row rows[] = {
        {"/sys/class/video4linux/video0", "/sys/devices/virtual/video4linux/video0"},
        {"/sys/class/video4linux/video0/", "/sys/devices/virtual/video4linux/video0"},
        {"/sys/class/video4linux/video0/uevent", "/sys/devices/virtual/video4linux/video0/uevent"},
        {"/sys//class/./video4linux/video0/../video0/name", "/sys/devices/virtual/video4linux/video0/name"},
        {"/sys/devices/virtual/video4linux/video0/dev", "/sys/devices/virtual/video4linux/video0/dev"},
        {"/sys/dev/char/81:0/uevent", "/sys/dev/char/81:0/uevent"},
        {"/dev/video0", "/dev/video0"},
        {"/dev/video0/", nullptr},  // not a directory
        {"/sys/class/video4linux/video0/name/", nullptr},
        {"/sys/class/video4linux/video1", nullptr},
        {"/dev/video1", nullptr},
        {"/dev/null", nullptr},
    };
    auto real_realpath = libc_fn<char *(*)(const char *, char *)>("realpath");
    using canonical_fn = char *(*)(const char *);
    auto canonicalize = exported_fn<canonical_fn>("canonicalize_file_name");
    for (const row &r : rows) {
        char want_buf[PATH_MAX];
        errno = 0;
        const char *want = r.want;
        int want_errno = 4242;
        // Without a fixed answer libc decides, and it may still succeed, as for /dev/null. A null
        // want after this block therefore means that the path must fail, with the errno saved
        // here.
        if (want == nullptr) {
            want = real_realpath(r.path, want_buf);
            want_errno = errno;
        }
        char buf[PATH_MAX];
        errno = 4242;
        const char *got = realpath(r.path, buf);
        if (want == nullptr) {
            EXPECT_EQ(got, nullptr) << r.path << " gave " << got;
            EXPECT_EQ(errno, want_errno) << r.path;
            continue;
        }
        // With a buffer given, realpath returns that same pointer, so the address is compared and
        // not just the text.
        ASSERT_EQ(got, buf) << r.path << ": " << strerror(errno);
        EXPECT_STREQ(got, want) << r.path;
        // Success does not oblige libc to preserve errno, so this is asked only of the answers
        // fixed in the table.
        if (r.want != nullptr) {
            EXPECT_EQ(errno, 4242) << r.path << ": errno changed";
        }
        // Without a buffer, and through the other name: a string to free.
        std::unique_ptr<char, decltype(&free)> fresh(realpath(r.path, nullptr), free);
        ASSERT_NE(fresh, nullptr) << r.path;
        EXPECT_STREQ(fresh.get(), want);
        std::unique_ptr<char, decltype(&free)> canonical(canonicalize(r.path), free);
        ASSERT_NE(canonical, nullptr) << r.path;
        EXPECT_STREQ(canonical.get(), want);
    }
}

TEST(MetadataXattr, SyntheticObjectsHaveNoAttributes) {
    owc_test::frame_source source;
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    using get_fn = std::function<ssize_t(const char *, const char *, void *, size_t)>;
    using list_fn = std::function<ssize_t(const char *, char *, size_t)>;
    // The variants that follow a link and those that do not are held to the same result, because
    // the class entry has no attributes either as a link or as the directory behind it.
    const struct {
        const char *name;
        get_fn get;
        list_fn list;
    } calls[] = {
        {"getxattr", getxattr, listxattr},
        {"lgetxattr", lgetxattr, llistxattr},
    };
    const char *const ours[] = {"/dev/video0", "/sys/class/video4linux/video0", "/sys/class/video4linux/video0/name",
                                "/sys/devices/virtual/video4linux/video0/uevent", "/sys/dev/char/81:0"};
    for (const auto &c : calls) {
        for (const char *path : ours) {
            char value[64];
            for (const char *attr : {"security.selinux", "system.posix_acl_access", "user.x"}) {
                errno = 4242;
                // ENODATA is the error for an attribute that is absent, as opposed to ENOTSUP for
                // a filesystem without support. An empty list is no error: the list calls below
                // return 0 and keep errno.
                EXPECT_EQ(c.get(path, attr, value, sizeof value), -1) << c.name << " " << path << " " << attr;
                EXPECT_EQ(errno, ENODATA) << c.name << " " << path << " " << attr;
            }
            errno = 4242;
            EXPECT_EQ(c.list(path, value, sizeof value), 0) << c.name << " " << path;
            // A size of 0 asks how much room the list needs, so a null buffer is allowed here. The
            // errno check after it covers both list calls.
            EXPECT_EQ(c.list(path, nullptr, 0), 0) << c.name << " " << path;
            EXPECT_EQ(errno, 4242);
        }
    }
    char value[64];
    errno = 4242;
    // The descriptor forms must agree with the path forms: the open device has no attributes
    // either.
    EXPECT_EQ(fgetxattr(fd, "security.selinux", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    errno = 4242;
    EXPECT_EQ(flistxattr(fd, value, sizeof value), 0);
    EXPECT_EQ(errno, 4242);
    close(fd);

    // Everything else: libc's answer, errno included.
    auto real_lgetxattr = libc_fn<ssize_t (*)(const char *, const char *, void *, size_t)>("lgetxattr");
    auto real_listxattr = libc_fn<ssize_t (*)(const char *, char *, size_t)>("listxattr");
    auto real_fgetxattr = libc_fn<ssize_t (*)(int, const char *, void *, size_t)>("fgetxattr");
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const char *path : {"/dev/null", "/dev/video1", "/sys/class/video4linux/video0/nam", "/tmp"}) {
        char want[256], got[256];
        errno = 0;
        // The result may be a label or an error, depending on the machine. Return value and errno
        // are compared and the attribute's bytes are not. Both sides start from errno 0, so the
        // comparison also holds after a success.
        const ssize_t want_n = real_lgetxattr(path, "security.selinux", want, sizeof want);
        const int want_errno = errno;
        errno = 0;
        EXPECT_EQ(lgetxattr(path, "security.selinux", got, sizeof got), want_n) << path;
        EXPECT_EQ(errno, want_errno) << path;
        errno = 0;
        const ssize_t want_list = real_listxattr(path, want, sizeof want);
        const int want_list_errno = errno;
        errno = 0;
        EXPECT_EQ(listxattr(path, got, sizeof got), want_list) << path;
        EXPECT_EQ(errno, want_list_errno) << path;
    }
    errno = 0;
    const ssize_t want_fd = real_fgetxattr(null_fd, "user.x", value, sizeof value);
    const int want_fd_errno = errno;
    errno = 0;
    EXPECT_EQ(fgetxattr(null_fd, "user.x", value, sizeof value), want_fd);
    EXPECT_EQ(errno, want_fd_errno);
    close(null_fd);
}

// ---- another device number ------------------------------------------------

std::string probe(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env,
                  bool preload = true) {
    // Runs owc-fsview-probe as a child with its own environment and returns its standard output.
    // With preload false the child runs without the library, which gives the machine's own answer.
    // A non-zero exit status is recorded as a failure together with the child's error output, but
    // the text is still returned.
    owc_test::run_options o;
    o.preload = preload;
    o.argv = {std::string(owc_test::bin_dir()) + "/owc-fsview-probe"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.timeout_s = 20;
    const owc_test::run_result r = owc_test::run(o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(MetadataAnswers, DeviceNumberSevenAnswersForItsOwnNames) {
    const std::vector<std::pair<std::string, std::string>> env = {{"ONDRAVE_WEBCAM_DEVICE", "7"}};
    struct row {
        const char *cmd, *path, *line;
    };
    // The last five numbers of a line match the fields of answer: mode, link count, major, minor,
    // size. For /dev/video7 that is 20666 1 81 7 0, which is kDevice with minor 7. The statx lines
    // also carry the mask, 7ff. The sizes of dev and uevent, 5 and 32, are those of device 0,
    // since the number still has one digit.
    const row rows[] = {
        {"stat", "/dev/video7", "stat 0 0 20666 1 81 7 0\n"},
        {"statx", "/dev/video7", "statx 0 0 7ff 20666 1 81 7 0\n"},
        {"stat", "/sys/class/video4linux/video7/dev", "stat 0 0 100444 1 0 0 5\n"},
        {"stat", "/sys/class/video4linux/video7/uevent", "stat 0 0 100444 1 0 0 32\n"},
        {"statx", "/sys/dev/char/81:7/uevent", "statx 0 0 7ff 100444 1 0 0 32\n"},
        {"stat", "/sys/dev/char/81:7/", "stat 0 0 40555 2 0 0 0\n"},
        // The default device's names are now nobody's: what the machine says.
        {"stat", "/dev/video0", nullptr},
        {"statx", "/sys/class/video4linux/video0/name", nullptr},
        {"stat", "/sys/dev/char/81:0", nullptr},
    };
    for (const row &r : rows) {
        // A null line means that the machine decides: the same command runs once without the
        // library and once with it, in the same environment, and the two outputs must be equal.
        // With device 7 configured, the names of device 0 must no longer be answered by the
        // library.
        const std::string want = r.line != nullptr ? r.line : probe({r.cmd, r.path}, env, false);
        EXPECT_EQ(probe({r.cmd, r.path}, env), want) << r.cmd << " " << r.path;
    }
}

}  // namespace
