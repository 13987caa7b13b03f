// SPDX-License-Identifier: LGPL-2.1-or-later
// Every line the library logs carries the function name that users' scripts
// and the Troubleshooting guide know it by, whatever the code that writes it
// is called today. One table: level, function, format as written, and the
// start of the message that a real event produces here (through the
// preloaded library, against a frame source on a real socket), or none for
// the few events this process cannot cause. The table is also checked to
// hold every log statement of the library, so that no line goes unlisted.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "handshake_fixture.h"
#include "harness.h"

using owc_fix::fake_source;
using owc_fix::staging_area;

namespace {

// Where a row's line is made.
enum class event {
    none,           // not caused here (another user's source, a failing mmap...)
    start_up,       // a preloaded /bin/true
    hidden_open,    // the same, with dlsym finding no "open"
    open_and_dup,   // open, dup up to a full alias table, REQBUFS, read()
    refusals,       // handshakes the library refuses
    no_ack,         // a source that takes no acknowledgement
    no_listener,    // nothing listens on the socket
    no_descriptor,  // the descriptor limit reached
    pool_failures,  // REQBUFS when the pool cannot be made
    torn_read,      // a slot whose writer never leaves it
    unsealed,       // staging objects not sealed; one shrinks under a read()
    zero_copy,      // our frame source, frames dequeued (zero-copy runs): the first by copy
};

struct log_row {
    const char *level;
    const char *function;
    const char *format;  // exactly as the library writes it
    event made_by;
};

const std::vector<log_row> &table() {
    static const std::vector<log_row> rows = {
        {"[ERROR]", "load_real_func", "Failed to load real '%s': %s.", event::hidden_open},
        {"[ERROR]", "owc_init_interposer", "CRITICAL: no real '%s'.", event::hidden_open},
        {"[INFO]", "owc_init_interposer", "Ondrave V4L2 Interposer initialized for %s -> %s. Logging %s.",
         event::start_up},
        {"[ERROR]", "recv_config_and_fd", "config recvmsg returned %zd (want %zu): %s", event::refusals},
        {"[ERROR]", "recv_config_and_fd", "config magic/version mismatch: 0x%08x v%u", event::refusals},
        {"[ERROR]", "recv_config_and_fd", "config geometry out of range: n_slots=%u slot_size=%u sizeimage=%u %ux%u",
         event::refusals},
        {"[ERROR]", "recv_config_and_fd", "config message carried no staging fd", event::refusals},
        {"[ERROR]", "connect_socket", "socket() failed: %s", event::no_descriptor},
        {"[ERROR]", "connect_socket", "connect(%s) failed: %s", event::no_listener},
        {"[ERROR]", "connect_socket", "frame source peer uid %u refused: not this user or root", event::none},
        {"[ERROR]", "connect_socket",
         "staging area out of bounds: object %lld bytes, mapping %llu bytes, slot headers at %u stride %u",
         event::refusals},
        {"[ERROR]", "connect_socket", "mmap staging (%zu bytes) failed: %s", event::refusals},
        {"[INFO]", "connect_socket", "staging object sealed against shrinking here (the frame source allowed sealing)",
         event::unsealed},
        {"[INFO]", "connect_socket",
         "staging object not sealed against shrinking (F_SEAL_SHRINK); frames are copied with pread()",
         event::unsealed},
        {"[WARN]", "connect_socket", "failed to send arch ack: %s", event::no_ack},
        {"[INFO]", "connect_socket", "configured %ux%u @ %u/%u fps, %u slots x %u bytes", event::open_and_dup},
        {"[INFO]", "connect_and_configure", "built without PipeWire support; no PipeWire source", event::no_listener},
        {"[INFO]", "common_open_logic", "opened %s -> fd %d (%d handle(s))", event::open_and_dup},
        {"[ERROR]", "allocate_buffers_locked", "memfd_create failed: %s", event::pool_failures},
        {"[ERROR]", "allocate_buffers_locked", "ftruncate(%zu) failed: %s", event::pool_failures},
        {"[ERROR]", "allocate_buffers_locked", "mmap buffers failed: %s", event::none},
        {"[INFO]", "allocate_buffers_locked", "fd %d: copy delivery: %s", event::open_and_dup},
        {"[WARN]", "read_latest_frame", "staging read torn after retries (slot churn)", event::torn_read},
        {"[ERROR]", "read_latest_frame",
         "fd %d: staging object shrank below %llu bytes; the frame source is taken as gone", event::unsealed},
        {"[ERROR]", "read_latest_frame", "fd %d: staging object cannot be read: %s; the frame source is taken as gone",
         event::none},
        {"[INFO]", "wc_register_dup", "dup fd %d -> %d aliases handle fd %d", event::open_and_dup},
        {"[WARN]", "wc_register_dup", "alias table full; fd %d not tracked", event::open_and_dup},
        {"[INFO]", "wc_read_common", "fd %d: read() capture: frames arrive by copy from the staging area",
         event::open_and_dup},
        {"[INFO]", "log_path", "fd %d: frames arrive zero-copy in the capture buffers", event::zero_copy},
        {"[INFO]", "log_path",
         "fd %d: dequeues fall behind the source; the newest frame is copied into the oldest queued buffer",
         event::none},
        {"[INFO]", "log_path", "fd %d: frames arrive by copy from the staging area", event::zero_copy},
        {"[WARN]", "pool_offer_locked", "fd %d: copy delivery: cannot seal the buffer pool: %s", event::none},
        {"[WARN]", "pool_offer_locked", "fd %d: copy delivery: the buffer pool offer was not sent: %s", event::none},
        {"[INFO]", "pool_offer_locked", "fd %d: %u buffers offered to the frame source for zero-copy delivery",
         event::zero_copy},
    };
    return rows;
}

// Whether message is what format gives for some arguments.
std::string conversion_pattern(char c) {
    switch (c) {
        case 'd':
            return "-?[0-9]+";
        case 'u':
            return "[0-9]+";
        case 'x':
            return "[0-9a-f]+";
        default:
            return ".*";
    }
}

bool fits(const std::string &message, const std::string &format) {
    std::string pattern;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%') {
            i = format.find_first_of("dsux", i);
            pattern += conversion_pattern(format[i]);
        } else if (strchr("\\^$.|?*+()[]{}", format[i]) != nullptr) {
            pattern += std::string("\\") + format[i];
        } else {
            pattern += format[i];
        }
    }
    return std::regex_match(message, std::regex(pattern));
}

size_t fixed_length(const std::string &format) {
    size_t n = 0;
    for (size_t i = 0; i < format.size(); ++i)
        if (format[i] == '%')
            i = format.find_first_of("dsux", i);
        else
            ++n;
    return n;
}

// A log line taken apart.
struct parsed_line {
    std::string level, function, message;
};

std::vector<parsed_line> parse(const std::string &log) {
    static const std::regex line(R"(\[\d+\]\[OWC\](\[[A-Z]+\])\[([A-Za-z0-9_]+):[1-9]\d*\] (.*))");
    std::vector<parsed_line> out;
    std::istringstream in(log);
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line))
            out.push_back({m[1], m[2], m[3]});
    return out;
}

std::string start_up_log(const std::string &hidden) {
    owc_test::run_options o;
    o.argv = {"/bin/true"};
    o.env = {{"WEBCAM_LOG", "1"}};
    o.unset = {"ONDRAVE_WEBCAM_DEVICE"};
    if (!hidden.empty()) {
        std::string preload = owc_test::preload_value();
        const std::string library = owc_test::library_path();
        preload.replace(preload.find(library), library.size(),
                        std::string(owc_test::bin_dir()) + "/libowc-hide-real.so:" + library);
        o.env.push_back({"LD_PRELOAD", preload});
        o.env.push_back({"OWC_TEST_HIDE_REAL", hidden});
    }
    owc_test::run_result r = owc_test::run(o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
}

int request_buffers(int fd, uint32_t count) {
    v4l2_requestbuffers req{};
    req.count = count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    return ioctl(fd, VIDIOC_REQBUFS, &req);
}

// Holds every free descriptor below a lowered limit while it lives.
class descriptors_exhausted {
public:
    descriptors_exhausted() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = dup(2)) >= 0;)
            held_.push_back(fd);
    }
    ~descriptors_exhausted() {
        for (int fd : held_)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

std::string open_and_dup_log() {
    staging_area area(2, 4096);
    fake_source source(fake_source::serving(area));
    owc_fix::stderr_capture capture;
    const int fd = open("/dev/video0", O_RDWR);
    EXPECT_GE(fd, 0) << strerror(errno);
    std::vector<int> dups;
    for (int i = 0; i < 65; ++i)
        dups.push_back(dup(fd));
    EXPECT_EQ(request_buffers(fd, 2), 0) << strerror(errno);
    const int reader = open("/dev/video0", O_RDWR | O_NONBLOCK);
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), -1);
    for (int d : dups)
        close(d);
    close(reader);
    close(fd);
    return capture.text();
}

std::string refusals_log() {
    staging_area area(1, 4096);
    const wc_config good = area.config();
    const int staging = area.fd();
    int pipe_fds[2];
    EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    owc_test::temp_dir scratch;
    const std::string file = scratch.path() + "/staging";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(truncate(file.c_str(), 8192), 0);
    const int write_only = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    wc_config version2 = good, no_slots = good;
    version2.version = 2;
    no_slots.n_slots = 0;
    auto send = [](wc_config c, std::vector<int> fds) {
        return [c, fds](int conn) { owc_fix::send_record(conn, &c, sizeof c, fds); };
    };
    const std::vector<fake_source::serve_fn> serves = {
        [](int conn) { shutdown(conn, SHUT_RDWR); },
        send(version2, {staging}),
        send(no_slots, {staging}),
        send(good, {}),
        send(good, {pipe_fds[0]}),
        send(good, {write_only}),
    };
    owc_fix::stderr_capture capture;
    for (const fake_source::serve_fn &serve : serves) {
        fake_source source(serve);
        EXPECT_EQ(open("/dev/video0", O_RDWR), -1);
        EXPECT_TRUE(source.wait_closed(1));
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(write_only);
    return capture.text();
}

std::string no_ack_log() {
    staging_area area(2, 4096);
    const wc_config config = area.config();
    const int staging = area.fd();
    // The source stops reading before it sends: the acknowledgement meets
    // EPIPE, and the open goes on.
    fake_source source([config, staging](int conn) {
        shutdown(conn, SHUT_RD);
        owc_fix::send_record(conn, &config, sizeof config, {staging});
    });
    owc_fix::stderr_capture capture;
    const int fd = open("/dev/video0", O_RDWR);
    EXPECT_GE(fd, 0) << strerror(errno);
    close(fd);
    return capture.text();
}

std::string no_listener_log() {
    unlink(owc_test::socket_path().c_str());
    owc_fix::stderr_capture capture;
    EXPECT_EQ(open("/dev/video0", O_RDWR), -1);
    return capture.text();
}

std::string no_descriptor_log() {
    owc_fix::stderr_capture capture;
    {
        descriptors_exhausted full;
        EXPECT_EQ(open("/dev/video0", O_RDWR), -1);
    }
    return capture.text();
}

std::string pool_failures_log() {
    staging_area area(2, 65536);
    fake_source source(fake_source::serving(area));
    const int fd = open("/dev/video0", O_RDWR);
    EXPECT_GE(fd, 0) << strerror(errno);
    owc_fix::stderr_capture capture;
    {
        descriptors_exhausted full;
        EXPECT_EQ(request_buffers(fd, 2), -1);
    }
    // A pool larger than the file size limit: EFBIG, and SIGXFSZ, which
    // would end the process unless ignored.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = 65536;
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    setrlimit(RLIMIT_FSIZE, &lowered);
    EXPECT_EQ(request_buffers(fd, 2), -1);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    close(fd);
    return capture.text();
}

std::string torn_read_log() {
    staging_area area(2, 4096);
    fake_source source(fake_source::serving(area));
    const int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
    EXPECT_GE(fd, 0) << strerror(errno);
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(read(fd, buf.data(), buf.size()), -1);  // starts streaming
    area.write_slot(1, 31, 500, false);
    __atomic_fetch_add(&area.slot(1)->seqlock, 1u, __ATOMIC_SEQ_CST);  // odd: the writer stays inside
    area.publish(1, 31);
    owc_fix::stderr_capture capture;
    EXPECT_EQ(read(fd, buf.data(), buf.size()), -1);
    const std::string log = capture.text();
    close(fd);
    return log;
}

std::string unsealed_log() {
    owc_fix::stderr_capture capture;
    for (owc_test::staging_seal seal : {owc_test::staging_seal::sealable, owc_test::staging_seal::none}) {
        staging_area area(owc_fix::valid_config(2, 4096), 3 * 4096, seal);
        fake_source source(fake_source::serving(area));
        const int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
        EXPECT_GE(fd, 0) << strerror(errno);
        std::vector<uint8_t> buf(4096);
        EXPECT_EQ(read(fd, buf.data(), buf.size()), -1);  // starts streaming
        area.write_slot(1, 7, 4096);
        if (seal == owc_test::staging_seal::none) {
            EXPECT_EQ(ftruncate(area.fd(), 0), 0);
            EXPECT_EQ(read(fd, buf.data(), buf.size()), -1);
        }
        close(fd);
    }
    return capture.text();
}

// Waits (bounded) until the frame source has taken the capture pool that
// fd's REQBUFS of count buffers offered: the pool's control record, after
// the buffers in the library's memory file, says so.
bool pool_taken(int fd, uint32_t count) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (ioctl(fd, VIDIOC_QUERYBUF, &b) != 0)
        return false;
    const off_t accepted_at = (off_t)((uint64_t)count * b.length + offsetof(owc_pool_control, accepted));
    int pool = -1;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string().find("/memfd:ondrave-webcam-buffers") !=
            std::string::npos)
            pool = std::stoi(entry.path().filename().string());
    }
    uint32_t accepted = 0;
    for (int i = 0; i < 5000 && pool >= 0; ++i) {
        if (pread(pool, &accepted, sizeof accepted, accepted_at) == (ssize_t)sizeof accepted && accepted == 1)
            return true;
        usleep(1000);
    }
    return false;
}

std::string zero_copy_log() {
    owc_test::frame_source source;
    owc_fix::stderr_capture capture;
    const int fd = open("/dev/video0", O_RDWR);
    EXPECT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(request_buffers(fd, 2), 0) << strerror(errno);
    for (uint32_t i = 0; i < 2; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        EXPECT_EQ(ioctl(fd, VIDIOC_QBUF, &b), 0) << strerror(errno);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(ioctl(fd, VIDIOC_STREAMON, &type), 0) << strerror(errno);
    // A frame published before the source has taken the pool goes by copy.
    EXPECT_TRUE(pool_taken(fd, 2)) << "the frame source never took the buffer pool";
    // Ten frames, each dequeued before the next is published, so that no
    // dequeue falls behind however loaded the machine: the first, opened in
    // the staging area before there was a consumer, by copy, the others in
    // the oldest queued buffer.
    for (int i = 0; i < 10; ++i) {
        source.publish();
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        EXPECT_EQ(ioctl(fd, VIDIOC_DQBUF, &b), 0) << strerror(errno);
        EXPECT_EQ(ioctl(fd, VIDIOC_QBUF, &b), 0) << strerror(errno);
    }
    close(fd);
    return capture.text();
}

// Whether this run can cause the event. A sanitizer runtime looks up its
// own next definitions through dlsym before it has started, which the
// stand-in dlsym cannot serve.
bool can_cause(event e) {
    switch (e) {
        case event::none:
            return false;
        case event::hidden_open:
            return owc_test::preload_value() == owc_test::library_path();
        case event::zero_copy:
            return owc_test::zero_copy_on();
        default:
            return true;
    }
}

std::string log_of(event e) {
    switch (e) {
        case event::start_up:
            return start_up_log("");
        case event::hidden_open:
            return start_up_log("open");
        case event::open_and_dup:
            return open_and_dup_log();
        case event::refusals:
            return refusals_log();
        case event::no_ack:
            return no_ack_log();
        case event::no_listener:
            return no_listener_log();
        case event::no_descriptor:
            return no_descriptor_log();
        case event::pool_failures:
            return pool_failures_log();
        case event::torn_read:
            return torn_read_log();
        case event::unsealed:
            return unsealed_log();
        case event::zero_copy:
            return zero_copy_log();
        case event::none:
            break;
    }
    return "";
}

// (level, function, format) of every log statement in the library's
// sources: OWC_LOG(kLevel, name, "format"...
std::set<std::tuple<std::string, std::string, std::string>> statements_in_sources() {
    static const std::map<std::string, std::string> levels = {
        {"kInfo", "[INFO]"}, {"kWarn", "[WARN]"}, {"kError", "[ERROR]"}};
    static const std::regex statement(R"re(OWC_LOG\(\s*(k[A-Za-z]+)\s*,\s*([A-Za-z0-9_]+)\s*,\s*"([^"]*)")re");
    std::set<std::tuple<std::string, std::string, std::string>> out;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(OWC_TEST_LIBRARY_SOURCES)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), statement), end; it != end; ++it) {
            auto level = levels.find((*it)[1]);
            out.insert({level != levels.end() ? level->second : (*it)[1].str(), (*it)[2], (*it)[3]});
        }
    }
    return out;
}

}  // namespace

TEST(LogLines, CarryTheFunctionNamesTheyAreKnownBy) {
    OWC_RUN_WITH_LOG();
    std::set<std::tuple<std::string, std::string, std::string>> listed;
    for (const log_row &row : table())
        listed.insert({row.level, row.function, row.format});
    const auto written = statements_in_sources();
    for (const auto &[level, function, format] : written)
        EXPECT_TRUE(listed.count({level, function, format}))
            << level << " " << function << " \"" << format << "\": a log statement the table does not list";
    for (const auto &[level, function, format] : listed)
        EXPECT_TRUE(written.count({level, function, format}))
            << level << " " << function << " \"" << format << "\": no longer written by the library";

    // Each line that an event logs is the row whose format it fits with the
    // most fixed text ("fd %d: copy delivery: %s" also fits the pool
    // offer's warnings).
    std::map<event, std::vector<parsed_line>> logs;
    std::map<const log_row *, int> lines_of_row;
    for (const log_row &row : table()) {
        if (!can_cause(row.made_by) || logs.count(row.made_by))
            continue;
        logs[row.made_by] = parse(log_of(row.made_by));
        for (const parsed_line &line : logs[row.made_by]) {
            const log_row *best = nullptr;
            for (const log_row &candidate : table())
                if (fits(line.message, candidate.format) &&
                    (best == nullptr || fixed_length(candidate.format) > fixed_length(best->format)))
                    best = &candidate;
            if (best == nullptr) {
                ADD_FAILURE() << "a line the table does not list: " << line.message;
                continue;
            }
            ++lines_of_row[best];
            EXPECT_EQ(line.level, best->level) << line.message;
            EXPECT_EQ(line.function, best->function) << line.message;
        }
    }
    for (const log_row &row : table()) {
        if (can_cause(row.made_by)) {
            EXPECT_GT(lines_of_row[&row], 0) << "no line \"" << row.format << "\"";
        }
    }
}
