// SPDX-License-Identifier: LGPL-2.1-or-later
// libudev as its users call it, with the library preloaded: the lookups that
// name the device, the record's getters, the enumerations whose filters
// accept it, and everything else left to libudev exactly as it answers.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <libudev.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

// The one canonical path that every accepted spelling must resolve to, for the device number used
// when the environment names none. Class and /sys/dev/char paths go in as input, but comparisons
// are made against this string.
constexpr const char *kSyspath = "/sys/devices/virtual/video4linux/video0";

// libudev's own function, past the library, for comparisons in this process.
template <typename Fn>
Fn libudev(Fn, const char *name) {
    // RTLD_NOLOAD only yields a handle to a libudev that is already in the process. Looking
    // symbols up through that handle skips the global search order, in which a preloaded library
    // comes first. Being static in a template, the handle is fetched once for each function type.
    static void *lib = dlopen("libudev.so.1", RTLD_NOW | RTLD_NOLOAD);
    // The unnamed first parameter is there only so that Fn is deduced, which lets the untyped
    // symbol be cast back to the exact signature.
    return reinterpret_cast<Fn>(dlsym(lib, name));
}
// Passes the function for its type and its spelling for the lookup, so
// LIBUDEV(udev_list_entry_get_next)(l) calls libudev's own udev_list_entry_get_next on l.
#define LIBUDEV(name) libudev(&name, #name)

// Building a std::string from a null pointer is undefined, so null becomes visible text and an
// unexpected null shows up as a failed comparison instead of a crash.
std::string str(const char *s) {
    return s != nullptr ? s : "(null)";
}

// Walks with the ordinary calls, so it also crosses from the library's entry into the libudev
// entries chained after it. A null head is an empty list and gives an empty vector.
std::vector<std::string> names(struct udev_list_entry *head) {
    std::vector<std::string> out;
    for (struct udev_list_entry *e = head; e != nullptr; e = udev_list_entry_get_next(e))
        out.push_back(str(udev_list_entry_get_name(e)));
    return out;
}

// Each test gets a fresh fixture and so a context of its own. TearDown also runs when an ASSERT
// leaves the test body early, so the context is released then too.
class Udev : public ::testing::Test {
protected:
    void TearDown() override { udev_unref(udev); }
    // The member hides the type of the same name, which is why later declarations have to spell
    // out `struct udev`.
    struct udev *udev = udev_new();
};

// ---- lookups ---------------------------------------------------------------

TEST_F(Udev, EverySpellingOfTheDeviceFindsOurRecord) {
    // Seven routes to one device: the real path, the class path, the device-number path, the
    // number itself, subsystem with name, and both forms of device id. The results must not show
    // which route was taken.
    const std::function<struct udev_device *()> ours[] = {
        [&] { return udev_device_new_from_syspath(udev, kSyspath); },
        [&] { return udev_device_new_from_syspath(udev, "/sys/class/video4linux/video0"); },
        [&] { return udev_device_new_from_syspath(udev, "/sys/dev/char/81:0"); },
        [&] { return udev_device_new_from_devnum(udev, 'c', makedev(81, 0)); },
        [&] { return udev_device_new_from_subsystem_sysname(udev, "video4linux", "video0"); },
        [&] { return udev_device_new_from_device_id(udev, "c81:0"); },
        [&] { return udev_device_new_from_device_id(udev, "+video4linux:video0"); },
    };
    for (size_t i = 0; i < std::size(ours); ++i) {
        struct udev_device *d = ours[i]();
        ASSERT_NE(d, nullptr) << "spelling " << i;
        EXPECT_EQ(str(udev_device_get_syspath(d)), kSyspath) << "spelling " << i;
        EXPECT_EQ(udev_device_get_udev(d), udev);
        EXPECT_EQ(udev_device_unref(d), nullptr);
    }
}

TEST_F(Udev, OtherNamesGetLibudevsOwnAnswer) {
    // Each lookup receives all four lookup functions and uses just one of them. That lets the same
    // lambda run once with the functions as preloaded and once with libudev's own, so both sides
    // get identical arguments.
    struct row {
        const char *what;
        std::function<struct udev_device *(
            decltype(&udev_device_new_from_syspath), decltype(&udev_device_new_from_devnum),
            decltype(&udev_device_new_from_subsystem_sysname), decltype(&udev_device_new_from_device_id))>
            lookup;
    };
    // Most rows differ from an accepted spelling in one detail: block for char, minor 1 for 0, a
    // slash at the end, or the right name under the wrong subsystem. The rows for 1:3 and mem/null
    // name the kernel's null device, which libudev can be expected to find itself.
    const row rows[] = {
        {"block 81:0", [&](auto, auto devnum, auto, auto) { return devnum(udev, 'b', makedev(81, 0)); }},
        {"char 81:1", [&](auto, auto devnum, auto, auto) { return devnum(udev, 'c', makedev(81, 1)); }},
        {"char 1:3", [&](auto, auto devnum, auto, auto) { return devnum(udev, 'c', makedev(1, 3)); }},
        {"video1", [&](auto syspath, auto, auto, auto) { return syspath(udev, "/sys/class/video4linux/video1"); }},
        {"trailing slash", [&](auto syspath, auto, auto, auto) { return syspath(udev, "/sys/dev/char/81:0/"); }},
        {"mem null", [&](auto syspath, auto, auto, auto) { return syspath(udev, "/sys/devices/virtual/mem/null"); }},
        {"mem sysname", [&](auto, auto, auto sysname, auto) { return sysname(udev, "mem", "video0"); }},
        {"id c81:1", [&](auto, auto, auto, auto id) { return id(udev, "c81:1"); }},
        {"id b81:0", [&](auto, auto, auto, auto id) { return id(udev, "b81:0"); }},
    };
    for (const row &r : rows) {
        // Cleared before each side, so that a value left by an earlier call can't pass for this
        // lookup's answer.
        errno = 0;
        struct udev_device *ours = r.lookup(udev_device_new_from_syspath, udev_device_new_from_devnum,
                                            udev_device_new_from_subsystem_sysname, udev_device_new_from_device_id);
        // Saved at once, because the second lookup reuses errno.
        const int ours_errno = errno;
        errno = 0;
        struct udev_device *theirs =
            r.lookup(LIBUDEV(udev_device_new_from_syspath), LIBUDEV(udev_device_new_from_devnum),
                     LIBUDEV(udev_device_new_from_subsystem_sysname), LIBUDEV(udev_device_new_from_device_id));
        // Two successful lookups return different objects, so only the presence of a device is
        // compared here, and its path further down.
        EXPECT_EQ(ours == nullptr, theirs == nullptr) << r.what;
        EXPECT_EQ(ours_errno, errno) << r.what;
        if (ours != nullptr && theirs != nullptr) {
            // Each device is read by the getter of its own side. The preloaded getter therefore
            // has to cope with a device that libudev made.
            EXPECT_EQ(str(udev_device_get_syspath(ours)), str(LIBUDEV(udev_device_get_syspath)(theirs))) << r.what;
        }
        // Rows where the lookup fails get here with NULL, which unref accepts.
        udev_device_unref(ours);
        udev_device_unref(theirs);
    }
}

// ---- the record --------------------------------------------------------------

TEST_F(Udev, EveryGetter) {
    struct udev_device *d = udev_device_new_from_subsystem_sysname(udev, "video4linux", "video0");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(str(udev_device_get_syspath(d)), kSyspath);
    EXPECT_EQ(str(udev_device_get_devpath(d)), "/devices/virtual/video4linux/video0");
    EXPECT_EQ(str(udev_device_get_sysname(d)), "video0");
    EXPECT_EQ(str(udev_device_get_sysnum(d)), "0");
    EXPECT_EQ(str(udev_device_get_subsystem(d)), "video4linux");
    EXPECT_EQ(str(udev_device_get_devnode(d)), "/dev/video0");
    EXPECT_EQ(udev_device_get_devnum(d), makedev(81, 0));
    EXPECT_EQ(udev_device_get_devtype(d), nullptr);
    EXPECT_EQ(udev_device_get_driver(d), nullptr);
    EXPECT_EQ(udev_device_get_action(d), nullptr);
    EXPECT_EQ(udev_device_get_seqnum(d), 0u);
    // Cleared first, so the ENOENT checked below must come from the parent lookup and not from an
    // earlier getter.
    errno = 0;
    EXPECT_EQ(udev_device_get_parent(d), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(udev_device_get_parent_with_subsystem_devtype(d, "pci", nullptr), nullptr);
    EXPECT_EQ(udev_device_get_devlinks_list_entry(d), nullptr);
    EXPECT_EQ(udev_device_get_tags_list_entry(d), nullptr);
    EXPECT_EQ(udev_device_get_current_tags_list_entry(d), nullptr);
    EXPECT_EQ(udev_device_has_tag(d, "uaccess"), 0);
    EXPECT_EQ(udev_device_has_current_tag(d, "uaccess"), 0);
    EXPECT_EQ(udev_device_get_is_initialized(d), 1);
    EXPECT_GT(udev_device_get_usec_since_initialized(d), 0u);

    // Stays in use below as the starting point for lookups by name, so the device must be kept
    // alive until those are done.
    struct udev_list_entry *props = udev_device_get_properties_list_entry(d);
    std::vector<std::string> pairs;
    for (struct udev_list_entry *p = props; p != nullptr; p = udev_list_entry_get_next(p))
        pairs.push_back(str(udev_list_entry_get_name(p)) + "=" + str(udev_list_entry_get_value(p)));
    // Eight properties with fixed values and the time stamp. The size is asserted first because
    // back() and pop_back() need a vector that isn't empty.
    ASSERT_EQ(pairs.size(), 9u);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // string has this prefix.
    EXPECT_EQ(pairs.back().rfind("USEC_INITIALIZED=", 0), 0u);
    // The time stamp's value can't be predicted, so it is taken off before the other pairs are
    // compared exactly, order included.
    pairs.pop_back();
    EXPECT_EQ(pairs, (std::vector<std::string>{"DEVNAME=/dev/video0", "DEVPATH=/devices/virtual/video4linux/video0",
                                               "ID_V4L_CAPABILITIES=:capture:", "ID_V4L_PRODUCT=Ondrave Virtual Camera",
                                               "ID_V4L_VERSION=2", "MAJOR=81", "MINOR=0", "SUBSYSTEM=video4linux"}));
    EXPECT_EQ(str(udev_device_get_property_value(d, "ID_V4L_PRODUCT")), "Ondrave Virtual Camera");
    EXPECT_EQ(udev_device_get_property_value(d, "ID_PATH"), nullptr);
    EXPECT_EQ(str(udev_list_entry_get_value(udev_list_entry_get_by_name(props, "MINOR"))), "0");
    // "dev" is a sysattr and not a property; the two lists must not leak into each other.
    EXPECT_EQ(udev_list_entry_get_by_name(props, "dev"), nullptr);

    // The sysattrs read as the virtual sysfs files do, less the final newline.
    EXPECT_EQ(names(udev_device_get_sysattr_list_entry(d)),
              (std::vector<std::string>{"dev", "index", "name", "subsystem", "uevent"}));
    EXPECT_EQ(str(udev_device_get_sysattr_value(d, "dev")), "81:0");
    EXPECT_EQ(str(udev_device_get_sysattr_value(d, "index")), "0");
    EXPECT_EQ(str(udev_device_get_sysattr_value(d, "name")), "Ondrave Virtual Camera");
    EXPECT_EQ(str(udev_device_get_sysattr_value(d, "subsystem")), "video4linux");
    // DEVNAME has no directory here, while the property of the same name holds the full
    // /dev/video0. The two are expected to differ.
    EXPECT_EQ(str(udev_device_get_sysattr_value(d, "uevent")), "MAJOR=81\nMINOR=0\nDEVNAME=video0");
    EXPECT_EQ(udev_device_get_sysattr_value(d, "power/control"), nullptr);
    // The write must be refused with a negative result, and the read that follows makes sure that
    // the refused value was not kept.
    EXPECT_LT(udev_device_set_sysattr_value(d, "name", "x"), 0);
    EXPECT_EQ(str(udev_device_get_sysattr_value(d, "name")), "Ondrave Virtual Camera");

    EXPECT_EQ(udev_device_ref(d), d);
    // Unref returns NULL here although a reference remains, so its result doesn't tell whether the
    // device was freed. The next getter shows that it is still alive.
    EXPECT_EQ(udev_device_unref(d), nullptr);
    EXPECT_EQ(str(udev_device_get_sysname(d)), "video0");  // one reference left
    udev_device_unref(d);
}

// A thousand lookups of the device at once, from many threads, all alive
// together: each gets the device, with its own context, whether the
// lookups share one context or each has its own.
TEST(UdevLookups, AThousandAtOnceAllSucceed) {
    // 20 threads with 50 lookups each make the thousand.
    constexpr int kThreads = 20, kPerThread = 50;
    for (const bool context_each : {false, true}) {
        SCOPED_TRACE(context_each ? "a context per lookup" : "one context");
        struct udev *shared = udev_new();
        // Every slot starts as a copy of the one shared pointer, without a reference of its own.
        // The second pass overwrites each slot with a new context.
        std::vector<struct udev *> contexts(kThreads * kPerThread, shared);
        if (context_each)
            for (struct udev *&c : contexts)
                c = udev_new();
        // Sized before the threads start, so nothing reallocates while they write. Each thread
        // fills only its own range, for example thread 3 fills slots 150 to 199, so no lock is
        // needed.
        std::vector<struct udev_device *> found(contexts.size());
        std::vector<int> errors(contexts.size());
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Holds the threads back until all of them exist. Otherwise the first could finish
                // its lookups before the last was created, and there would be little overlap.
                while (!go)
                    std::this_thread::yield();
                for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
                    errno = 0;
                    // Alternates between two kinds of lookup, so that both compete for records at
                    // the same time.
                    found[i] = i % 2 == 0 ? udev_device_new_from_devnum(contexts[i], 'c', makedev(81, 0))
                                          : udev_device_new_from_syspath(contexts[i], kSyspath);
                    // errno belongs to the thread, so it has to be saved here for the main thread
                    // to report.
                    errors[i] = errno;
                }
            });
        go = true;
        for (std::thread &t : threads)
            t.join();
        int failed = 0;
        for (size_t i = 0; i < found.size(); ++i) {
            if (found[i] == nullptr) {
                // Only the first failure is described, which keeps a complete breakdown from
                // printing a thousand messages. The total is checked after the loop.
                if (failed++ == 0)
                    ADD_FAILURE() << "lookup " << i << " failed: " << strerror(errors[i]);
                continue;
            }
            EXPECT_EQ(udev_device_get_udev(found[i]), contexts[i]);
            EXPECT_EQ(str(udev_device_get_syspath(found[i])), kSyspath);
        }
        EXPECT_EQ(failed, 0);
        // Released only after every result has been checked, which keeps all the devices alive
        // together. Slots of failed lookups hold NULL.
        for (struct udev_device *d : found)
            udev_device_unref(d);
        // With one shared context the slots are plain copies, and an unref for each would drop the
        // single reference a thousand times. Only contexts made for the slots are released here.
        if (context_each)
            for (struct udev *c : contexts)
                udev_unref(c);
        udev_unref(shared);
    }
}

// Lookups from more contexts at once than any program holds: the surplus
// gets NULL with errno ENOMEM, as libudev's own allocation failures do. A
// record with a second reference outlives its first unref; a freed one
// serves the next lookup.
TEST(UdevLookups, RecordsRunOutOnlyBeyondThousandsOfContexts) {
    std::vector<struct udev *> contexts;
    std::vector<struct udev_device *> alive;
    errno = 0;
    // The bound stops the loop if records never run out; alive then reaches 4096 and the upper
    // check below fails.
    for (int i = 0; i < 4096; ++i) {
        // A new context each time, because repeated lookups from one context share a record and
        // would never use up the supply.
        contexts.push_back(udev_new());
        struct udev_device *d = udev_device_new_from_devnum(contexts.back(), 'c', makedev(81, 0));
        if (d == nullptr)
            break;
        alive.push_back(d);
    }
    // The lower bound guarantees room for a thousand contexts at once, and the upper one shows
    // that the loop ended on a failed lookup.
    ASSERT_GE(alive.size(), 1000u);
    ASSERT_LT(alive.size(), 4096u);
    EXPECT_EQ(errno, ENOMEM);
    // The context whose lookup failed. It was stored before the lookup, so contexts is one longer
    // than alive, and this context holds no record yet.
    struct udev *last = contexts.back();
    // Up to two references and back to one: the record is still in use, so the next lookup must
    // fail just as before.
    udev_device_ref(alive[5]);
    udev_device_unref(alive[5]);
    EXPECT_EQ(udev_device_new_from_syspath(last, kSyspath), nullptr);
    // Drops the last reference, which frees exactly one record for the lookup below.
    udev_device_unref(alive[5]);
    struct udev_device *again = udev_device_new_from_syspath(last, kSyspath);
    // With every other record taken, the lookup can only succeed in the freed one, so the pointer
    // is the same. The check after this makes sure that the old context did not stay with it.
    EXPECT_EQ(again, alive[5]);
    EXPECT_EQ(udev_device_get_udev(again), last);
    // More lookups from the same context share its record.
    EXPECT_EQ(udev_device_new_from_device_id(last, "c81:0"), again);
    // Two releases, one for the lookup by path and one for the lookup by id, which took another
    // reference to the same record.
    udev_device_unref(again);
    udev_device_unref(again);
    // Index 5 is left out because its pointer is the same as `again`, whose references have all
    // been given back.
    for (size_t i = 0; i < alive.size(); ++i)
        if (i != 5)
            udev_device_unref(alive[i]);
    for (struct udev *c : contexts)
        udev_unref(c);
}

// A fork while another thread looks the device up: the child's lookups are
// answered (a lock left held in the child would block them for ever; the
// alarm ends that).
TEST(UdevLookups, ForkDuringLookupsInAnotherThread) {
#if defined(__SANITIZE_THREAD__)
    // A child forked while the other thread is inside the sanitizer's own
    // locks can hang in the sanitizer.
    GTEST_SKIP() << "forks while another thread runs instrumented code";
#endif
    struct udev *udev = udev_new();
    std::atomic<bool> stop{false};
    // Takes and releases a record without pause, so that many of the forks land in the middle of a
    // lookup.
    std::thread looking([&] {
        while (!stop)
            udev_device_unref(udev_device_new_from_syspath(udev, kSyspath));
    });
    // The callback reports success only when the child's lookup returns a device, so a NULL answer
    // counts against the child as well.
    const int stuck = owc_test::failing_forked_children(
        200, [udev] { return udev_device_new_from_devnum(udev, 'c', makedev(81, 0)) != nullptr; });
    // The thread still uses the context, and destroying a std::thread that was not joined ends the
    // process. So it is stopped and joined before the result is checked and the context released.
    stop = true;
    looking.join();
    EXPECT_EQ(stuck, 0) << "a child's lookup never returned";
    udev_unref(udev);
}

// ---- enumerations ----------------------------------------------------------

struct filter_case {
    const char *what;
    std::function<void(struct udev *, struct udev_enumerate *)> filters;
    // True if the device is expected at the head of the list, false if the list must be just what
    // libudev returns.
    bool listed;
    // False leaves out the scan, for cases about what the list holds without one. The default lets
    // most cases omit it.
    bool scan = true;
};

// GoogleTest prints a parameter through this operator, so a failing case is shown by its
// description instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const filter_case &c) {
    return os << c.what;
}

class Filters : public ::testing::TestWithParam<filter_case> {};

// Listed: our entry first, then libudev's own list of the same enumeration,
// entry for entry. Not listed: libudev's list itself.
TEST_P(Filters, DeviceHeadsLibudevsListWhenAccepted) {
    const filter_case &c = GetParam();
    struct udev *udev = udev_new();
    struct udev_enumerate *e = udev_enumerate_new(udev);
    // Filters go in before the scan, since the scan is what applies them.
    c.filters(udev, e);
    if (c.scan) {
        ASSERT_GE(udev_enumerate_scan_devices(e), 0);
    }
    struct udev_list_entry *head = udev_enumerate_get_list_entry(e);
    // Reads the same enumeration object past the library, so entries of the two lists can be
    // compared by address and not only by name.
    struct udev_list_entry *theirs = LIBUDEV(udev_enumerate_get_list_entry)(e);
    if (c.listed) {
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(str(udev_list_entry_get_name(head)), kSyspath);
        EXPECT_EQ(udev_list_entry_get_value(head), nullptr);
        // The entry after ours must be libudev's own head and not a copy. When libudev found
        // nothing, both sides are NULL.
        EXPECT_EQ(udev_list_entry_get_next(head), theirs);
        EXPECT_EQ(udev_list_entry_get_by_name(head, kSyspath), head);
    } else {
        // Also holds when libudev's list is empty and both are NULL.
        EXPECT_EQ(head, theirs);
    }
    udev_enumerate_unref(e);
    udev_unref(udev);
}

// The reference is dropped as soon as the match is added, so the filter has to work without the
// caller keeping the parent alive.
void add_our_parent(struct udev *udev, struct udev_enumerate *e) {
    struct udev_device *ours = udev_device_new_from_syspath(udev, kSyspath);
    udev_enumerate_add_match_parent(e, ours);
    udev_device_unref(ours);
}

using E = struct udev_enumerate *;
using U = struct udev *;
// Each case gives a description, the filters, whether the device is expected, and optionally
// whether to scan. Together they pin the matching rules: values are shell-style patterns, and
// different kinds of filter must all accept. A NULL value means "exists" for a sysattr but matches
// nothing for a property, so "index" with NULL lists the device while "SUBSYSTEM" with NULL does
// not.
INSTANTIATE_TEST_SUITE_P(
    Enumerations, Filters,
    ::testing::Values(
        filter_case{"none", [](U, E) {}, true},
        filter_case{"not scanned", [](U, E) {}, false, false},
        filter_case{"subsystem", [](U, E e) { udev_enumerate_add_match_subsystem(e, "video4linux"); }, true},
        filter_case{"subsystem pattern", [](U, E e) { udev_enumerate_add_match_subsystem(e, "video*"); }, true},
        filter_case{"other subsystem", [](U, E e) { udev_enumerate_add_match_subsystem(e, "mem"); }, false},
        filter_case{"either subsystem",
                    [](U, E e) {
                        // Subsystem matches are alternatives: "mem" fails, "video4linux" fits, and
                        // one fit is enough.
                        udev_enumerate_add_match_subsystem(e, "mem");
                        udev_enumerate_add_match_subsystem(e, "video4linux");
                    },
                    true},
        filter_case{"nomatch subsystem", [](U, E e) { udev_enumerate_add_nomatch_subsystem(e, "video4linux"); }, false},
        filter_case{"nomatch other subsystem", [](U, E e) { udev_enumerate_add_nomatch_subsystem(e, "mem"); }, true},
        filter_case{"sysname", [](U, E e) { udev_enumerate_add_match_sysname(e, "video0"); }, true},
        filter_case{"sysname pattern", [](U, E e) { udev_enumerate_add_match_sysname(e, "video[0-9]"); }, true},
        filter_case{"other sysname", [](U, E e) { udev_enumerate_add_match_sysname(e, "video1"); }, false},
        filter_case{"property", [](U, E e) { udev_enumerate_add_match_property(e, "ID_V4L_CAPABILITIES", "*:capture:*"); }, true},
        filter_case{"property patterns", [](U, E e) { udev_enumerate_add_match_property(e, "ID_V4L_PROD*", "Ondrave*"); }, true},
        filter_case{"other property value", [](U, E e) { udev_enumerate_add_match_property(e, "SUBSYSTEM", "mem"); }, false},
        filter_case{"either property",
                    [](U, E e) {
                        // Property matches are alternatives even across different names: SUBSYSTEM
                        // is not "mem", but MINOR is "0", so the device is accepted.
                        udev_enumerate_add_match_property(e, "SUBSYSTEM", "mem");
                        udev_enumerate_add_match_property(e, "MINOR", "0");
                    },
                    true},
        filter_case{"property without value", [](U, E e) { udev_enumerate_add_match_property(e, "SUBSYSTEM", nullptr); }, false},
        filter_case{"sysattr", [](U, E e) { udev_enumerate_add_match_sysattr(e, "name", "Ondrave Virtual Camera"); }, true},
        filter_case{"sysattr pattern", [](U, E e) { udev_enumerate_add_match_sysattr(e, "dev", "81:*"); }, true},
        filter_case{"sysattr exists", [](U, E e) { udev_enumerate_add_match_sysattr(e, "index", nullptr); }, true},
        filter_case{"other sysattr value", [](U, E e) { udev_enumerate_add_match_sysattr(e, "name", "Other"); }, false},
        filter_case{"missing sysattr", [](U, E e) { udev_enumerate_add_match_sysattr(e, "power/control", nullptr); }, false},
        filter_case{"two sysattrs",
                    [](U, E e) {
                        // Unlike properties, sysattrs with different names must all match. Here
                        // both do.
                        udev_enumerate_add_match_sysattr(e, "dev", "81:0");
                        udev_enumerate_add_match_sysattr(e, "index", "0");
                    },
                    true},
        filter_case{"two sysattrs, one wrong",
                    [](U, E e) {
                        // dev fits, but index is "0" and not "1", and that single miss rejects the
                        // device.
                        udev_enumerate_add_match_sysattr(e, "dev", "81:0");
                        udev_enumerate_add_match_sysattr(e, "index", "1");
                    },
                    false},
        filter_case{"one sysattr, either value",
                    [](U, E e) {
                        // Values given for the same sysattr are alternatives: "81:1" fails, "81:0"
                        // fits.
                        udev_enumerate_add_match_sysattr(e, "dev", "81:1");
                        udev_enumerate_add_match_sysattr(e, "dev", "81:0");
                    },
                    true},
        filter_case{"nomatch sysattr", [](U, E e) { udev_enumerate_add_nomatch_sysattr(e, "index", "0"); }, false},
        filter_case{"nomatch other sysattr value", [](U, E e) { udev_enumerate_add_nomatch_sysattr(e, "index", "1"); }, true},
        filter_case{"tag", [](U, E e) { udev_enumerate_add_match_tag(e, "uaccess"); }, false},
        filter_case{"initialized", [](U, E e) { udev_enumerate_add_match_is_initialized(e); }, true},
        filter_case{"subsystem and initialized",
                    [](U, E e) {
                        udev_enumerate_add_match_subsystem(e, "video4linux");
                        udev_enumerate_add_match_is_initialized(e);
                    },
                    true},
        filter_case{"subsystem and other sysname",
                    [](U, E e) {
                        // The subsystem accepts the device but the name does not, and one kind of
                        // filter can't make up for another.
                        udev_enumerate_add_match_subsystem(e, "video4linux");
                        udev_enumerate_add_match_sysname(e, "null");
                    },
                    false},
        filter_case{"parent of libudev's",
                    [](U udev, E e) {
                        // The null device is not an ancestor of ours, so asking for what lies
                        // below it must leave the device out.
                        struct udev_device *p = udev_device_new_from_syspath(udev, "/sys/devices/virtual/mem/null");
                        udev_enumerate_add_match_parent(e, p);
                        udev_device_unref(p);
                    },
                    false},
        filter_case{"our syspath, not scanned",
                    [](U, E e) { EXPECT_EQ(udev_enumerate_add_syspath(e, kSyspath), 0); }, true, false},
        filter_case{"our class path, other subsystem",
                    [](U, E e) {
                        // A path added by hand is not subject to the filters: "mem" alone would
                        // reject the device, yet it is listed. It is given as a class path but
                        // must appear under its canonical one.
                        udev_enumerate_add_match_subsystem(e, "mem");
                        EXPECT_EQ(udev_enumerate_add_syspath(e, "/sys/class/video4linux/video0"), 0);
                    },
                    true}));

// Below our record there is only the device itself: nothing of libudev's.
TEST_F(Udev, OurRecordAsParentListsTheDeviceAlone) {
    struct udev_enumerate *e = udev_enumerate_new(udev);
    add_our_parent(udev, e);
    udev_enumerate_scan_devices(e);
    EXPECT_EQ(names(udev_enumerate_get_list_entry(e)), std::vector<std::string>{kSyspath});
    udev_enumerate_unref(e);
    // Matches pile up on an enumeration, so the second half starts with a new one.
    e = udev_enumerate_new(udev);
    add_our_parent(udev, e);
    udev_enumerate_add_match_subsystem(e, "mem");
    udev_enumerate_scan_devices(e);
    // The subsystem filter removes the device itself and nothing else lies below it, so the list
    // is empty, which is a null head.
    EXPECT_EQ(udev_enumerate_get_list_entry(e), nullptr);
    udev_enumerate_unref(e);
}

// A name looked up from our entry is looked up in libudev's part of the
// list as libudev looks it up; entries that follow ours are libudev's.
TEST_F(Udev, ListChainingIntoLibudevsList) {
    struct udev_enumerate *e = udev_enumerate_new(udev);
    udev_enumerate_scan_devices(e);
    struct udev_list_entry *head = udev_enumerate_get_list_entry(e);
    struct udev_list_entry *theirs = LIBUDEV(udev_enumerate_get_list_entry)(e);
    // Needs a system where libudev finds at least one device of its own; with an empty list the
    // chaining would go untested.
    ASSERT_NE(theirs, nullptr);
    const char *null_dev = "/sys/devices/virtual/mem/null";
    // The search starts at our entry and has to carry on into libudev's part, ending at the very
    // entry that libudev finds from its own head.
    EXPECT_EQ(udev_list_entry_get_by_name(head, null_dev), LIBUDEV(udev_list_entry_get_by_name)(theirs, null_dev));
    EXPECT_EQ(udev_list_entry_get_by_name(head, "/sys/nothing"), nullptr);
    std::vector<std::string> rest;
    // Collected with libudev's functions alone, as a reference that the library had no part in.
    for (struct udev_list_entry *l = theirs; l != nullptr; l = LIBUDEV(udev_list_entry_get_next)(l))
        rest.push_back(LIBUDEV(udev_list_entry_get_name)(l));
    std::vector<std::string> all = names(head);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), kSyspath);
    // With our entry removed, the remainder must equal libudev's list in order and length, so
    // nothing may be lost, repeated or moved.
    all.erase(all.begin());
    EXPECT_EQ(all, rest);
    // Taking another reference keeps the enumeration's record.
    EXPECT_EQ(udev_enumerate_ref(e), e);
    udev_enumerate_unref(e);
    // One reference is still held, so the head must still be our entry. Had the first unref
    // dropped the record, the call would return libudev's head.
    EXPECT_NE(udev_enumerate_get_list_entry(e), theirs);
    udev_enumerate_unref(e);
}

// Threads that each run their own enumerations and lookups at once never
// share a record: every list holds the device exactly once.
TEST(UdevThreads, ConcurrentEnumerationsAndLookups) {
    constexpr int kThreads = 8, kRounds = 40;
    // Counted atomically by all the threads and checked once after they have joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            struct udev *udev = udev_new();
            for (int i = 0; i < kRounds; ++i) {
                struct udev_enumerate *e = udev_enumerate_new(udev);
                udev_enumerate_add_match_subsystem(e, "video4linux");
                udev_enumerate_scan_devices(e);
                // The exact comparison catches a missing device, a duplicate and a stray entry
                // alike. It assumes a machine with no other video4linux device.
                if (names(udev_enumerate_get_list_entry(e)) != std::vector<std::string>{kSyspath})
                    ++wrong;
                struct udev_device *d = udev_device_new_from_devnum(udev, 'c', makedev(81, 0));
                // The null check comes first, so the getter is never called without a device.
                if (d == nullptr || str(udev_device_get_devnode(d)) != "/dev/video0")
                    ++wrong;
                udev_device_unref(d);
                udev_enumerate_unref(e);
            }
            udev_unref(udev);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Enumerations in a process as users start it: the udev_list probe, with
// the library preloaded and without.
owc_test::run_result udev_list(std::vector<std::string> args, bool preload,
                               std::vector<std::pair<std::string, std::string>> env = {}) {
    owc_test::run_options o;
    // The probe's path takes the place of argv[0]; the arguments are appended after it, and with
    // none the probe lists every device by path only.
    o.argv = {std::string(owc_test::bin_dir()) + "/owc-udev-list"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.preload = preload;
    o.env = std::move(env);
    auto r = owc_test::run(o);
    // A failing probe is reported here with its error output, but the result is still returned, so
    // the caller's comparison runs as well.
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
}

TEST(UdevProcesses, OtherSubsystemsListExactlyAsWithoutTheLibrary) {
    const std::string with = udev_list({"mem"}, true).out;
    // Two empty outputs would be equal too, so this makes sure that the comparison has something
    // to compare.
    EXPECT_FALSE(with.empty());
    EXPECT_EQ(with, udev_list({"mem"}, false).out);
    // Without a subsystem the probe prints only paths, so preloading must add exactly one line, at
    // the top.
    EXPECT_EQ(udev_list({}, true).out, std::string(kSyspath) + "\n" + udev_list({}, false).out);
}

TEST(UdevProcesses, DeviceNumberThree) {
    // The number given in the environment must show up consistently in the path, name, node, minor
    // and MINOR property. The whole output is compared, so nothing else may be listed in the
    // subsystem. USEC_INITIALIZED is missing because the probe leaves it out.
    const std::string out = udev_list({"video4linux"}, true, {{"ONDRAVE_WEBCAM_DEVICE", "3"}}).out;
    EXPECT_EQ(out,
              "/sys/devices/virtual/video4linux/video3\n"
              "  /devices/virtual/video4linux/video3 video3 3 video4linux /dev/video3 81:3\n"
              "  DEVNAME=/dev/video3\n"
              "  DEVPATH=/devices/virtual/video4linux/video3\n"
              "  ID_V4L_CAPABILITIES=:capture:\n"
              "  ID_V4L_PRODUCT=Ondrave Virtual Camera\n"
              "  ID_V4L_VERSION=2\n"
              "  MAJOR=81\n"
              "  MINOR=3\n"
              "  SUBSYSTEM=video4linux\n"
              "  @dev\n  @index\n  @name\n  @subsystem\n  @uevent\n");
}

}  // namespace
