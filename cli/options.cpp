#include "options.h"

#include <stdio.h>
#include <sys/un.h>

#include <cstring>

#include "ondrave/paths.h"
#include "ondrave/test_pattern.h"

namespace owc::cli {
namespace {

constexpr uint32_t kMaxWidth = 7680;
constexpr uint32_t kMaxHeight = 4320;
constexpr uint32_t kMaxFps = 1000;

// Whole string of decimal digits, at most max.
bool parse_number(const std::string &s, uint64_t max, uint64_t &out)
{
    if (s.empty() || s.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        if (v > (max - uint64_t(c - '0')) / 10)
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    out = v;
    return true;
}

std::string bad(const char *option, const std::string &value, const char *why)
{
    return std::string("bad ") + option + " '" + value + "': " + why;
}

std::string parse_size(const std::string &v, options &o)
{
    size_t x = v.find('x');
    uint64_t w, h;
    if (x == std::string::npos || !parse_number(v.substr(0, x), kMaxWidth, w) ||
        !parse_number(v.substr(x + 1), kMaxHeight, h) || w < 2 || h < 2)
        return bad("--size", v, "expected WIDTHxHEIGHT, from 2x2 to 7680x4320");
    if (w % 2)
        return bad("--size", v, "the width must be even");
    o.width = uint32_t(w);
    o.height = uint32_t(h);
    return {};
}

std::string parse_fps(const std::string &v, options &o)
{
    size_t slash = v.find('/');
    uint64_t n, d = 1;
    bool ok = parse_number(v.substr(0, slash), 1000000, n) &&
              (slash == std::string::npos || parse_number(v.substr(slash + 1), 1000000, d));
    if (!ok || n == 0 || d == 0)
        return bad("--fps", v, "expected N or N/D with positive whole numbers");
    if (n > uint64_t(kMaxFps) * d)
        return bad("--fps", v, "at most 1000 frames per second");
    o.fps_num = uint32_t(n);
    o.fps_den = uint32_t(d);
    return {};
}

std::string parse_pattern(const std::string &v, options &o)
{
    if (v == "bars")
        o.pattern.kind = pattern_kind::bars;
    else if (v == "gradient")
        o.pattern.kind = pattern_kind::gradient;
    else if (v == "checker")
        o.pattern.kind = pattern_kind::checker;
    else if (v.rfind("solid:", 0) == 0) {
        std::string hex = v.substr(6);
        if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return bad("--pattern", v, "solid needs six hex digits, as in solid:FF8000");
        unsigned long c = strtoul(hex.c_str(), nullptr, 16);
        o.pattern.kind = pattern_kind::solid;
        o.pattern.r = uint8_t(c >> 16);
        o.pattern.g = uint8_t(c >> 8);
        o.pattern.b = uint8_t(c);
    } else {
        return bad("--pattern", v, "expected bars, gradient, checker or solid:RRGGBB");
    }
    return {};
}

}  // namespace

const char *usage_text()
{
    return "usage: ondrave-webcam [options]                 serve frames until interrupted\n"
           "       ondrave-webcam [options] -- COMMAND [ARGS...]\n"
           "                      run COMMAND with the virtual camera preloaded, then stop\n"
           "\n"
           "options:\n"
           "  --device N             device number: /dev/videoN (0..255, default 0)\n"
           "  --socket-dir DIR       directory of the socket (default /tmp; with -- a private one)\n"
           "  --size WxH             frame size (default 1280x720)\n"
           "  --fps N[/D]            frame rate (default 30)\n"
           "  --format F             yuyv, nv12 or yu12 (default yuyv)\n"
           "  --pattern P            bars, gradient, checker or solid:RRGGBB (default bars)\n"
           "  --input FILE|-         raw frames of the chosen size and format instead of a pattern\n"
           "  --loop                 repeat the input file\n"
           "  --frames N             publish N frames, then stop (with --, keep serving until\n"
           "                         COMMAND exits)\n"
           "  --quiet                no status output\n"
           "  --help                 this text\n"
           "  --version              the version\n"
           "\n"
           "Without --device and --socket-dir the environment variables ONDRAVE_WEBCAM_DEVICE and\n"
           "ONDRAVE_WEBCAM_SOCKET_PATH apply, as in the preloaded library.\n"
           "Exit status: 2 for a bad command line, 1 when the source cannot run, COMMAND's status\n"
           "with -- (128+N when it was killed by signal N).\n";
}

std::string parse_options(int argc, char **argv, options &o)
{
    o.fourcc = OWC_FOURCC_YUYV;
    bool pattern_given = false, loop_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            if (i + 1 == argc)
                return "-- must be followed by a command to run";
            o.command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg.rfind("--", 0) != 0)
            return "unexpected argument '" + arg + "' (a command to run goes after --)";
        std::string name = arg, value;
        size_t eq = arg.find('=');
        bool has_value = eq != std::string::npos;
        if (has_value) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        static const char *const flags[] = {"--loop", "--quiet", "--help", "--version"};
        static const char *const valued[] = {"--device", "--socket-dir", "--size",  "--fps",
                                             "--format", "--pattern",    "--input", "--frames"};
        bool is_flag = false, is_valued = false;
        for (const char *f : flags)
            is_flag |= name == f;
        for (const char *f : valued)
            is_valued |= name == f;
        if (!is_flag && !is_valued)
            return "unknown option '" + name + "' (see --help)";
        if (is_flag && has_value)
            return name + " takes no value";
        if (is_valued && !has_value) {
            if (i + 1 == argc)
                return name + " needs a value";
            value = argv[++i];
        }

        std::string err;
        uint64_t n = 0;
        if (name == "--help") {
            o.what = options::action::help;
            return {};
        } else if (name == "--version") {
            o.what = options::action::version;
            return {};
        } else if (name == "--loop") {
            loop_given = true;
        } else if (name == "--quiet") {
            o.quiet = true;
        } else if (name == "--device") {
            if (!parse_number(value, 255, n))
                return bad("--device", value, "expected a number from 0 to 255");
            o.device = int32_t(n);
        } else if (name == "--socket-dir") {
            if (value.empty())
                return "bad --socket-dir '': expected a directory";
            o.socket_dir = value;
        } else if (name == "--size") {
            err = parse_size(value, o);
        } else if (name == "--fps") {
            err = parse_fps(value, o);
        } else if (name == "--format") {
            if (value == "yuyv")
                o.fourcc = OWC_FOURCC_YUYV;
            else if (value == "nv12")
                o.fourcc = OWC_FOURCC_NV12;
            else if (value == "yu12")
                o.fourcc = OWC_FOURCC_YU12;
            else
                return bad("--format", value, "expected yuyv, nv12 or yu12");
        } else if (name == "--pattern") {
            pattern_given = true;
            err = parse_pattern(value, o);
        } else if (name == "--input") {
            if (value.empty())
                return "bad --input '': expected a file or -";
            o.input = value;
        } else if (name == "--frames") {
            if (!parse_number(value, UINT64_MAX, n) || n == 0)
                return bad("--frames", value, "expected a positive whole number");
            o.frames = n;
        }
        if (!err.empty())
            return err;
    }

    if (o.fourcc != OWC_FOURCC_YUYV && o.height % 2)
        return "bad --size '" + std::to_string(o.width) + "x" + std::to_string(o.height) +
               "': nv12 and yu12 need an even height";
    if (pattern_given && !o.input.empty())
        return "--pattern and --input exclude each other";
    if (loop_given && o.input.empty())
        return "--loop needs --input FILE";
    if (loop_given && o.input == "-")
        return "--loop cannot repeat standard input";
    o.loop = loop_given;

    // The socket path must fit a socket address, or the library would
    // connect to a truncated name.
    if (!o.socket_dir.empty()) {
        char device_path[OWC_PATH_MAX] = OWC_DEFAULT_DEVICE_PATH;
        char socket_path[OWC_PATH_MAX] = OWC_DEFAULT_SOCKET_PATH;
        int32_t minor = 0;
        std::string num = o.device >= 0 ? std::to_string(o.device) : "";
        owc_apply_device_number(o.device >= 0 ? num.c_str() : getenv(OWC_ENV_DEVICE), device_path,
                                socket_path, &minor);
        if (!owc_apply_socket_dir(o.socket_dir.c_str(), socket_path) ||
            strlen(socket_path) >= sizeof(sockaddr_un::sun_path))
            return "bad --socket-dir '" + o.socket_dir + "': the socket path would exceed " +
                   std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes";
    }
    return {};
}

}  // namespace owc::cli
