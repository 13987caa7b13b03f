// SPDX-License-Identifier: LGPL-2.1-or-later
#include "options.h"

#include <stdio.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "ondrave/protocol/frame_layout.h"
#include "ondrave/protocol/paths.h"

// Turns the command line into an options object, or into a one-line reason why it can't.
// parse_options() looks each argument up in kOptions and calls that row's setter, which checks the
// value and stores it. The given array records which options appeared, since a default and a typed
// value look the same afterwards; check_combination() then uses it for rules between options.
// usage_text() prints the same table, so parsing and help stay together. An empty string means
// success throughout, and the first error ends the parse.
#define OWC_TEXT(x) OWC_TEXT_OF(x)
// Two steps, because # does not expand its argument: through OWC_TEXT a macro such as
// OWC_MAX_DEVICE becomes its value in quotes instead of its name.
#define OWC_TEXT_OF(x) #x

namespace owc::cli {
namespace {

// The size and rate limits are also written out in the messages of set_size() and set_fps(), so
// change them together.
constexpr uint32_t kMaxWidth = 7680;
constexpr uint32_t kMaxHeight = 4320;
constexpr uint32_t kMaxFps = 1000;
constexpr size_t kHelpColumn = 25;

// Whole string of decimal digits, at most max.
bool parse_number(const std::string &s, uint64_t max, uint64_t &out) {
    // 20 digits is the length of the largest uint64_t. Signs and spaces fail the digit check
    // below, and out is left alone on failure.
    if (s.empty() || s.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        // Tests before multiplying, so v can't overflow. With max 7680, "7681" has v = 768 at its
        // last digit, and 768 > (7680 - 1) / 10 = 767 refuses it; "7680" compares 768 with 768 and
        // passes.
        if (v > (max - uint64_t(c - '0')) / 10)
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    out = v;
    return true;
}

// The common form of a refused value, as in: bad --fps '0': followed by the reason.
std::string bad(const char *option, const std::string &value, const char *why) {
    return std::string("bad ") + option + " '" + value + "': " + why;
}

// Each option sets its field; a value that does not parse gives the
// one-line reason. name is the option as the table spells it.
using apply_fn = std::string (*)(const char *name, const std::string &value, options &o);

std::string set_device(const char *name, const std::string &v, options &o) {
    uint64_t n;
    if (!parse_number(v, OWC_MAX_DEVICE, n))
        return bad(name, v, "expected a number from 0 to " OWC_TEXT(OWC_MAX_DEVICE));
    o.device = int32_t(n);
    return {};
}

// Refuses an empty value, because elsewhere an empty field means that the option was not given.
std::string set_text(const char *name, const std::string &v, std::string &field, const char *expected) {
    if (v.empty())
        return bad(name, v, expected);
    field = v;
    return {};
}

std::string set_socket_dir(const char *name, const std::string &v, options &o) {
    return set_text(name, v, o.socket_dir, "expected a directory");
}

// "1280x720" splits at the first x; a second one stays in the height and fails as a non-digit.
// Whether the size suits the format is left to check_combination(), since --format may come later
// on the line.
std::string set_size(const char *name, const std::string &v, options &o) {
    size_t x = v.find('x');
    uint64_t w, h;
    if (x == std::string::npos || !parse_number(v.substr(0, x), kMaxWidth, w) ||
        !parse_number(v.substr(x + 1), kMaxHeight, h) || w < 2 || h < 2)
        return bad(name, v, "expected WIDTHxHEIGHT, from 2x2 to 7680x4320");
    o.width = uint32_t(w);
    o.height = uint32_t(h);
    return {};
}

std::string set_fps(const char *name, const std::string &v, options &o) {
    // For "30" there is no slash: substr(0, npos) is the whole value and d stays 1. "30000/1001"
    // gives both parts.
    size_t slash = v.find('/');
    uint64_t n, d = 1;
    bool ok = parse_number(v.substr(0, slash), 1000000, n) &&
              (slash == std::string::npos || parse_number(v.substr(slash + 1), 1000000, d));
    if (!ok || n == 0 || d == 0)
        return bad(name, v, "expected N or N/D with positive whole numbers");
    // Multiplies instead of dividing, so nothing is rounded away: 2001/2 is refused because 2001 >
    // 2000, where 2001 / 2 would give 1000 and pass. Both numbers are at most 1000000, so the
    // product fits easily.
    if (n > uint64_t(kMaxFps) * d)
        return bad(name, v, "at most 1000 frames per second");
    o.fps_num = uint32_t(n);
    o.fps_den = uint32_t(d);
    return {};
}

std::string set_format(const char *name, const std::string &v, options &o) {
    if (v == "yuyv")
        o.fourcc = OWC_FOURCC_YUYV;
    else if (v == "nv12")
        o.fourcc = OWC_FOURCC_NV12;
    else if (v == "yu12")
        o.fourcc = OWC_FOURCC_YU12;
    else
        return bad(name, v, "expected yuyv, nv12 or yu12");
    return {};
}

std::string set_pattern(const char *name, const std::string &v, options &o) {
    if (v == "bars")
        o.pattern.kind = pattern_kind::bars;
    else if (v == "gradient")
        o.pattern.kind = pattern_kind::gradient;
    else if (v == "checker")
        o.pattern.kind = pattern_kind::checker;
    else if (v.rfind("solid:", 0) == 0) {
        std::string hex = v.substr(6);
        // Checked by hand because strtoul() would also take a sign, leading spaces or "0x".
        if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return bad(name, v, "solid needs six hex digits, as in solid:FF8000");
        unsigned long c = strtoul(hex.c_str(), nullptr, 16);
        o.pattern.kind = pattern_kind::solid;
        // FF8000 gives 255, 128 and 0; each cast keeps the lowest 8 bits.
        o.pattern.r = uint8_t(c >> 16);
        o.pattern.g = uint8_t(c >> 8);
        o.pattern.b = uint8_t(c);
    } else {
        return bad(name, v, "expected bars, gradient, checker or solid:RRGGBB");
    }
    return {};
}

std::string set_input(const char *name, const std::string &v, options &o) {
    return set_text(name, v, o.input, "expected a file or -");
}

std::string set_media(const char *name, const std::string &v, options &o) {
#if OWC_HAVE_GSTREAMER
    // Only stored here. Whether the source exists and can be played shows when the pipeline is
    // built and started.
    return set_text(name, v, o.media, "expected a file, a URI, screen or a V4L2 device");
#else
    (void)v;
    (void)o;
    // The option stays in the table and in --help in such a build, and this is the answer to its
    // use.
    return std::string("built without GStreamer, so ") + name + " is not available";
#endif
}

// Goes by the text alone and does not look at the file system, so anything under /dev/ counts as
// live.
bool is_live_media(const std::string &media) {
    return media == "screen" || media.rfind("/dev/", 0) == 0;
}

std::string set_frames(const char *name, const std::string &v, options &o) {
    uint64_t n;
    // 0 is refused because o.frames == 0 stands for no limit.
    if (!parse_number(v, UINT64_MAX, n) || n == 0)
        return bad(name, v, "expected a positive whole number");
    o.frames = n;
    return {};
}

std::string set_library(const char *name, const std::string &v, options &o) {
    return set_text(name, v, o.library, "expected the path of libondrave-webcam.so");
}

// Flags get the same signature as the other setters so that one table can hold them all. The comma
// sets the field and returns the empty string for success.
std::string set_no_source(const char *, const std::string &, options &o) {
    return o.no_source = true, std::string();
}

std::string set_pipewire(const char *, const std::string &, options &o) {
    return o.pipewire = true, std::string();
}

std::string set_name(const char *name, const std::string &v, options &o) {
    // This message leaves the value out: it may hold line breaks or be very long, and errors are
    // one line. The limit is in bytes, so accented letters count more than once.
    if (v.size() > 200 || v.find_first_of("\n\r") != std::string::npos)
        return std::string("bad ") + name + ": expected one line of at most 200 bytes";
    return set_text(name, v, o.name, "expected the camera's name");
}

std::string set_loop(const char *, const std::string &, options &o) {
    return o.loop = true, std::string();
}
std::string set_quiet(const char *, const std::string &, options &o) {
    return o.quiet = true, std::string();
}
// This and --version set only the action; parse_options() stops as soon as it is no longer serve.
std::string set_help(const char *, const std::string &, options &o) {
    o.what = options::action::help;
    return {};
}
std::string set_version(const char *, const std::string &, options &o) {
    o.what = options::action::version;
    return {};
}

// The values are indexes into kOptions and into the given array. A new option needs its entry here
// and its row at the same place in the table, with count staying last.
enum class opt {
    device,
    socket_dir,
    size,
    fps,
    format,
    pattern,
    input,
    media,
    loop,
    frames,
    library,
    no_source,
    pipewire,
    name,
    quiet,
    help,
    version,
    count
};

struct option_row {
    opt id;
    // With its leading dashes, as typed and as shown in messages.
    const char *name;
    const char *value;  // shown in --help; nullptr for a flag
    const char *help;   // a '\n' continues on the next line
    apply_fn apply;
};

// The command line: parsing, --help and the error messages all read it.
constexpr option_row kOptions[] = {
    {opt::device, "--device", "N", "device number: /dev/videoN (0.." OWC_TEXT(OWC_MAX_DEVICE) ", default 0)",
     set_device},
    {opt::socket_dir, "--socket-dir", "DIR", "directory of the socket (default /tmp; with -- a private one)",
     set_socket_dir},
    {opt::size, "--size", "WxH", "frame size (default 1280x720)", set_size},
    {opt::fps, "--fps", "N[/D]", "frame rate (default 30)", set_fps},
    {opt::format, "--format", "F", "yuyv, nv12 or yu12 (default yuyv)", set_format},
    {opt::pattern, "--pattern", "P", "bars, gradient, checker or solid:RRGGBB (default bars)", set_pattern},
    {opt::input, "--input", "FILE|-", "raw frames of the chosen size and format instead of a pattern", set_input},
    {opt::media, "--media", "SOURCE",
     "play a video file or URI, the screen (screen) or a camera\n(/dev/videoN) through GStreamer; without --size and\n"
     "--fps it keeps its own; the camera closes at its end",
     set_media},
    {opt::loop, "--loop", nullptr, "repeat the input file or media", set_loop},
    {opt::frames, "--frames", "N", "publish N frames, then stop (with --, keep serving until\nCOMMAND exits)",
     set_frames},
    {opt::library, "--library", "PATH",
     "the preload library for COMMAND (default " OWC_ENV_LIBRARY ",\nelse ../lib next to this program)", set_library},
    {opt::no_source, "--no-source", nullptr,
     "serve nothing: COMMAND reads from the frame source that already\nserves the device (a producer of yours)",
     set_no_source},
    {opt::pipewire, "--pipewire", nullptr,
     "also publish the camera as a PipeWire node, ondrave_webcamN,\nfor portal and Flatpak apps and browsers",
     set_pipewire},
    {opt::name, "--name", "TEXT", "the camera's name in PipeWire (default Ondrave Virtual Camera)", set_name},
    {opt::quiet, "--quiet", nullptr, "no status output", set_quiet},
    {opt::help, "--help", nullptr, "this text", set_help},
    {opt::version, "--version", nullptr, "the version", set_version},
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

// Evaluated at compile time: a row out of place, missing or extra stops the build, where it would
// otherwise make name_of() and given refer to the wrong option.
constexpr bool rows_follow_ids() {
    for (size_t i = 0; i < kOptionCount; ++i)
        if (size_t(kOptions[i].id) != i)
            return false;
    return kOptionCount == size_t(opt::count);
}
static_assert(rows_follow_ids(), "kOptions lists every option once, in the order of opt");

// Messages take the spelling from the table, so a renamed option is right in all of them.
std::string name_of(opt id) {
    return kOptions[size_t(id)].name;
}

// Whole names only; abbreviations are not matched.
const option_row *find_option(const std::string &name) {
    for (const option_row &row : kOptions)
        if (name == row.name)
            return &row;
    return nullptr;
}

// Rules between options, once each has parsed on its own.
std::string check_combination(const options &o, const std::array<bool, kOptionCount> &given) {
    // Also run when only the defaults or --format were given, because the format decides which
    // sizes are possible.
    if (const char *why = owc_frame_size_refusal(o.fourcc, o.width, o.height))
        return bad(name_of(opt::size).c_str(), std::to_string(o.width) + "x" + std::to_string(o.height), why);
    // Looks at given and not at the fields, because a pattern is set even when none was asked for.
    // a < b takes each pair once and skips an option paired with itself.
    const opt sources[] = {opt::pattern, opt::input, opt::media};
    for (opt a : sources)
        for (opt b : sources)
            if (a < b && given[size_t(a)] && given[size_t(b)])
                return name_of(a) + " and " + name_of(b) + " exclude each other";
    if (o.loop && o.input.empty() && o.media.empty())
        return name_of(opt::loop) + " needs " + name_of(opt::input) + " FILE or " + name_of(opt::media) + " FILE";
    // Standard input can't be rewound, and a live source below has no start to return to.
    if (o.loop && o.input == "-")
        return name_of(opt::loop) + " cannot repeat standard input";
    if (o.loop && is_live_media(o.media))
        return name_of(opt::loop) + " cannot repeat " + o.media;
    if (given[size_t(opt::library)] && o.command.empty())
        return name_of(opt::library) + " is for -- COMMAND, which it is preloaded into";
    if (o.no_source && o.command.empty())
        return name_of(opt::no_source) + " is for -- COMMAND";
    if (given[size_t(opt::name)] && !o.pipewire)
        return name_of(opt::name) + " names the PipeWire camera, which needs " + name_of(opt::pipewire);
    if (o.no_source && o.pipewire)
        return name_of(opt::pipewire) + " publishes what we serve, and " + name_of(opt::no_source) +
               " serves nothing; start the source that serves with it";
    // Only options that were typed are refused; the defaults for size, rate and format are there
    // in any case and do no harm.
    for (opt frames_option : {opt::size, opt::fps, opt::format, opt::pattern, opt::input, opt::media, opt::frames})
        if (o.no_source && given[size_t(frames_option)])
            return name_of(frames_option) + " describes frames, which " + name_of(opt::no_source) +
                   " leaves to the source that serves";
    if (!o.socket_dir.empty()) {
        // The path is built just to see whether it fits, so that a long directory is refused here
        // as a bad option. One byte of sun_path goes to the ending NUL.
        char path[OWC_PATH_MAX];
        int32_t minor;
        if (owc_source_socket_path_for(o.device, o.socket_dir.c_str(), path, &minor) != OWC_SOCKET_PATH_OK)
            return "bad " + name_of(opt::socket_dir) + " '" + o.socket_dir + "': the socket path would exceed " +
                   std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes";
    }
    return {};
}

}  // namespace

std::string usage_text() {
    std::string text =
        "usage: ondrave-webcam [options]                 serve frames until interrupted\n"
        "       ondrave-webcam [options] -- COMMAND [ARGS...]\n"
        "                      run COMMAND with the virtual camera preloaded, then stop\n"
        "\n"
        "options:\n";
    for (const option_row &row : kOptions) {
        // "  --fps N[/D]" is 13 characters and is filled up to 25. Should an entry reach the
        // column, size() + 1 still leaves one space before its help.
        std::string left = std::string("  ") + row.name + (row.value ? std::string(" ") + row.value : "");
        left.resize(std::max(left.size() + 1, kHelpColumn), ' ');
        text += left;
        // Continuation lines are indented to the same column.
        for (const char *c = row.help; *c; ++c)
            text += *c == '\n' ? "\n" + std::string(kHelpColumn, ' ') : std::string(1, *c);
        text += '\n';
    }
    text +=
        "\n"
        "Without " +
        name_of(opt::device) + " and " + name_of(opt::socket_dir) +
        " the environment variables " OWC_ENV_DEVICE " and\n" OWC_ENV_SOCKET_DIR
        " apply, as in the preloaded library.\n"
        "Exit status: 2 for a bad command line, 1 when the source cannot run, COMMAND's status\n"
        "with -- (128+N when it was killed by signal N).\n";
    return text;
}

// o may be partly filled when an error comes back, so it is usable only after "". argv[0] is
// skipped.
std::string parse_options(int argc, char **argv, options &o) {
    o.fourcc = OWC_FOURCC_YUYV;
    // Starts all false; also covers the options whose defaults can't be told from a typed value.
    std::array<bool, kOptionCount> given{};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            if (i + 1 == argc)
                return "-- must be followed by a command to run";
            // Everything after "--" belongs to the command untouched, including arguments that
            // look like our options.
            o.command.assign(argv + i + 1, argv + argc);
            break;
        }
        // There are no short options, so "-h" or a lone word ends here.
        if (arg.rfind("--", 0) != 0)
            return "unexpected argument '" + arg + "' (a command to run goes after --)";
        // Splits at the first '=', so a value may contain more of them: --name=A=B gives "A=B".
        // Without one, substr(0, npos) is the whole argument.
        size_t eq = arg.find('=');
        bool has_value = eq != std::string::npos;
        std::string name = arg.substr(0, eq), value = has_value ? arg.substr(eq + 1) : "";
        const option_row *row = find_option(name);
        if (row == nullptr)
            return "unknown option '" + name + "' (see --help)";
        if (!row->value && has_value)
            return name + " takes no value";
        if (row->value && !has_value) {
            if (i + 1 == argc)
                return name + " needs a value";
            // The next argument is taken whatever it looks like, so "--input -" works, and so does
            // a value that starts with dashes. ++i keeps the loop from reading it again as an
            // option.
            value = argv[++i];
        }
        if (std::string err = row->apply(row->name, value, o); !err.empty())
            return err;
        // An option given twice is no error; the later value replaces the earlier one.
        given[size_t(row->id)] = true;
        // Returns before the rest of the line and the combination rules are looked at, so --help
        // works beside options that don't go together. An error earlier on the line still comes
        // first.
        if (o.what != options::action::serve)
            return {};
    }
    // Kept for the media pipeline, which holds on to the media's own size and rate unless these
    // were typed.
    o.size_given = given[size_t(opt::size)];
    o.fps_given = given[size_t(opt::fps)];
    return check_combination(o, given);
}

}  // namespace owc::cli
