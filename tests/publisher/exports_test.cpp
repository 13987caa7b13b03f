// SPDX-License-Identifier: LGPL-2.1-or-later
// The frame-source library exports exactly the functions its header
// declares with OWC_SOURCE_API: nothing of libyuv, the C++ runtime or our
// internals leaks into the programs that link it.

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> declared() {
    std::ifstream f(OWC_SOURCE_HEADER);
    std::stringstream text;
    text << f.rdbuf();
    std::string s = text.str();
    std::set<std::string> names;
    const std::regex api(R"(OWC_SOURCE_API[^;(]*?\b(owc_\w+)\s*\()");
    for (std::sregex_iterator m(s.begin(), s.end(), api), end; m != end; ++m)
        names.insert((*m)[1]);
    return names;
}

std::set<std::string> exported() {
    std::set<std::string> names;
    std::string cmd = std::string("nm -D --defined-only ") + OWC_SOURCE_LIBRARY;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name)
            names.insert(name);
    }
    pclose(p);
    return names;
}

}  // namespace

TEST(Exports, ExactlyTheFunctionsTheHeaderDeclares) {
    std::set<std::string> header = declared();
    EXPECT_TRUE(header.count("owc_source_send") && header.count("owc_source_begin")) << header.size();
    EXPECT_EQ(exported(), header);
}

// libpipewire is opened at run time by the sources that publish a PipeWire
// node: a call to it compiled in by mistake would make every program that
// links the library need PipeWire (or fail to load without it).
TEST(Exports, NothingOfPipeWireIsLinked) {
    std::string cmd =
        std::string("nm -D --undefined-only ") + OWC_SOURCE_LIBRARY + "; readelf -d " + OWC_SOURCE_LIBRARY;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[512];
    while (fgets(line, sizeof line, p))
        out += line;
    pclose(p);
    EXPECT_NE(out.find("NEEDED"), std::string::npos) << out;
    EXPECT_EQ(out.find("pipewire"), std::string::npos) << out;
    EXPECT_EQ(out.find(" pw_"), std::string::npos) << out;
    EXPECT_EQ(out.find(" spa_"), std::string::npos) << out;
}
