// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's dynamic section and symbol table, as the build produced
// them: libc is the only dependency and exactly the exported entries of the
// real-function list and the libudev list are defined.
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

#include "harness.h"
#include "lists/real_function_list.h"
#include "lists/udev_function_list.h"

namespace {

std::string output_of(const std::string &command) {
    owc_test::run_options o;
    o.argv = {"/bin/sh", "-c", command};
    o.preload = false;
    auto r = owc_test::run(o);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
}

std::set<std::string> words(const std::string &text) {
    std::set<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            out.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(Exports, ExactlyTheExportedEntriesOfTheList) {
    std::set<std::string> expected;
#define OWC_EXPECT_yes(name) expected.insert(#name);
#define OWC_EXPECT_no(name)
#define OWC_EXPECTED(name, ret, params, startup, err, exported) OWC_EXPECT_##exported(name)
    OWC_REAL_FUNCTIONS(OWC_EXPECTED)
#define OWC_EXPECTED_UDEV(name, ret, params, args, route) expected.insert(#name);
    OWC_UDEV_FUNCTIONS(OWC_EXPECTED_UDEV)
    const std::string lib = owc_test::library_path();
    const auto defined = words(output_of("nm -D --defined-only " + lib + " | awk '{print $3}'"));
    EXPECT_EQ(defined, expected);
}

TEST(Exports, DependsOnLibcAlone) {
    if (std::string(OWC_TEST_SANITIZED) == "1")
        GTEST_SKIP() << "sanitizer builds link their runtimes";
    const std::string lib = owc_test::library_path();
    const auto needed = words(output_of("readelf -d " + lib + " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'"));
    EXPECT_EQ(needed, std::set<std::string>{"libc.so.6"});
    // No C++ runtime or unwinder symbols are referenced either.
    const std::string undefined = output_of("nm -D --undefined-only " + lib);
    for (const char *bad : {"_Znwm", "_ZdlPv", "__cxa_guard", "__cxa_throw", "__cxa_pure_virtual", "_Unwind_",
                            "__gxx_personality", "malloc", "calloc"})
        EXPECT_EQ(undefined.find(bad), std::string::npos) << bad;
}

}  // namespace
