// SPDX-License-Identifier: LGPL-2.1-or-later
// The cost of the preload library to calls that are not its own. Every
// process started under the wrapper pays it on every such call, so each one
// is timed twice in one invocation: in a child without the library and in a
// child with it preloaded, rounds alternating, and the ratio printed.
//
//   passthrough_bench [--rounds=N] [--library=PATH] [Google Benchmark flags...]
//
// The children are this same program, re-executed with --owc-child and a
// pipe on which they report "name<TAB>ns per call" lines.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#ifndef OWC_BENCH_LIBRARY
#error "OWC_BENCH_LIBRARY must name the preload library"
#endif

namespace {

// ---- fixtures -------------------------------------------------------------

// A regular file and a small directory, made once per child.
struct scratch {
    std::string dir;
    std::string file;
    int fd = -1;
    int dir_fd = -1;
};

scratch &files() {
    static scratch s = [] {
        scratch r;
        char tmpl[] = "/tmp/owc-passthrough-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        r.dir = tmpl;
        for (const char *name : {"a", "b", "c"}) {
            const std::string p = r.dir + "/" + name;
            const int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0 || write(fd, "0123456789", 10) != 10)
                abort();
            close(fd);
        }
        r.file = r.dir + "/a";
        r.fd = open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
        r.dir_fd = open(r.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (r.fd < 0 || r.dir_fd < 0)
            abort();
        return r;
    }();
    return s;
}

void remove_files() {
    scratch &s = files();
    close(s.fd);
    close(s.dir_fd);
    for (const char *name : {"a", "b", "c"})
        unlink((s.dir + "/" + name).c_str());
    rmdir(s.dir.c_str());
}

// ---- the calls ------------------------------------------------------------

// Every call is made twice in each child: through the ordinary symbol (the
// library's definition when it is preloaded) and straight through libc's
// own definition. The second is the same work without the library in the
// same process at the same moments, and factors out how fast this machine
// happens to be running that process.
struct fns {
    ssize_t (*read)(int, void *, size_t);
    int (*fstat)(int, struct stat *);
    int (*close)(int);
    int (*dup)(int);
    int (*ioctl)(int, unsigned long, ...);
    int (*fcntl)(int, int, ...);
    int (*stat)(const char *, struct stat *);
    int (*statx)(int, const char *, int, unsigned, struct statx *);
    int (*open)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    int (*access)(const char *, int);
    DIR *(*opendir)(const char *);
    struct dirent *(*readdir)(DIR *);
    int (*closedir)(DIR *);
    void *(*mmap)(void *, size_t, int, int, int, off_t);
    int (*munmap)(void *, size_t);
    long (*syscall)(long, ...);
};

const fns kSymbols = {::read,   ::fstat,  ::close,   ::dup,     ::ioctl,    ::fcntl, ::stat,   ::statx,  ::open,
                      ::openat, ::access, ::opendir, ::readdir, ::closedir, ::mmap,  ::munmap, ::syscall};

fns libc_fns() {
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (libc == nullptr)
        abort();
    fns f;
#define OWC_LIBC(name)                                               \
    f.name = reinterpret_cast<decltype(f.name)>(dlsym(libc, #name)); \
    if (f.name == nullptr)                                           \
        abort();
    OWC_LIBC(read)
    OWC_LIBC(fstat) OWC_LIBC(close) OWC_LIBC(dup) OWC_LIBC(ioctl) OWC_LIBC(fcntl) OWC_LIBC(stat) OWC_LIBC(statx)
        OWC_LIBC(open) OWC_LIBC(openat) OWC_LIBC(access) OWC_LIBC(opendir) OWC_LIBC(readdir) OWC_LIBC(closedir)
            OWC_LIBC(mmap) OWC_LIBC(munmap) OWC_LIBC(syscall)
#undef OWC_LIBC
                return f;
}

const fns &libc_direct() {
    static const fns f = libc_fns();
    return f;
}

// One fixture per call: op() makes the call once through the given table,
// refill() (untimed by the pairing below) keeps the call's resource ready.
struct read_pipe_1_byte {
    int p[2];
    int capacity;
    long available = 0;
    std::vector<char> fill;
    char c;
    read_pipe_1_byte() {
        if (pipe2(p, O_CLOEXEC) != 0)
            abort();
        fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
        capacity = fcntl(p[1], F_GETPIPE_SZ);
        fill.assign((size_t)capacity, 'x');
    }
    ~read_pipe_1_byte() {
        close(p[0]);
        close(p[1]);
    }
    void refill(int needed) {
        if (available >= needed)
            return;
        const ssize_t room = capacity - available;
        if (write(p[1], fill.data(), (size_t)room) != room)
            abort();
        available = capacity;
    }
    void op(const fns &f) {
        benchmark::DoNotOptimize(f.read(p[0], &c, 1));
        --available;
    }
};

struct fstat_file {
    struct stat st;
    void refill(int) {}
    void op(const fns &f) {
        benchmark::DoNotOptimize(f.fstat(files().fd, &st));
        benchmark::ClobberMemory();
    }
};

struct close_dup_file {
    void refill(int) {}
    void op(const fns &f) { benchmark::DoNotOptimize(f.close(f.dup(files().fd))); }
};

struct ioctl_fionread_pipe {
    int p[2];
    int n = 0;
    ioctl_fionread_pipe() {
        if (pipe2(p, O_CLOEXEC) != 0 || write(p[1], "x", 1) != 1)
            abort();
    }
    ~ioctl_fionread_pipe() {
        close(p[0]);
        close(p[1]);
    }
    void refill(int) {}
    void op(const fns &f) {
        benchmark::DoNotOptimize(f.ioctl(p[0], FIONREAD, &n));
        benchmark::ClobberMemory();
    }
};

struct fcntl_getfl {
    void refill(int) {}
    void op(const fns &f) { benchmark::DoNotOptimize(f.fcntl(files().fd, F_GETFL)); }
};

struct stat_file {
    struct stat st;
    void refill(int) {}
    void op(const fns &f) {
        benchmark::DoNotOptimize(f.stat(files().file.c_str(), &st));
        benchmark::ClobberMemory();
    }
};

struct statx_file {
    struct statx stx;
    void refill(int) {}
    void op(const fns &f) {
        benchmark::DoNotOptimize(f.statx(AT_FDCWD, files().file.c_str(), 0, STATX_BASIC_STATS, &stx));
        benchmark::ClobberMemory();
    }
};

struct open_close_file {
    void refill(int) {}
    void op(const fns &f) { benchmark::DoNotOptimize(f.close(f.open(files().file.c_str(), O_RDONLY | O_CLOEXEC))); }
};

// Relative to a directory descriptor, as fts, glob and find open files.
struct openat_relative_close {
    void refill(int) {}
    void op(const fns &f) { benchmark::DoNotOptimize(f.close(f.openat(files().dir_fd, "a", O_RDONLY | O_CLOEXEC))); }
};

struct access_file {
    void refill(int) {}
    void op(const fns &f) { benchmark::DoNotOptimize(f.access(files().file.c_str(), R_OK)); }
};

struct list_small_dir {
    void refill(int) {}
    void op(const fns &f) {
        DIR *d = f.opendir(files().dir.c_str());
        while (struct dirent *e = f.readdir(d))
            benchmark::DoNotOptimize(e);
        f.closedir(d);
    }
};

struct mmap_munmap_anonymous {
    void refill(int) {}
    void op(const fns &f) {
        void *p = f.mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        benchmark::DoNotOptimize(p);
        f.munmap(p, 4096);
    }
};

struct syscall_getpid {
    void refill(int) {}
    void op(const fns &f) { benchmark::DoNotOptimize(f.syscall(SYS_getpid)); }
};

uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// This machine's speed changes by tens of per cent from one moment to the
// next. So each iteration times a short block of calls through the ordinary
// symbol and the same block straight through libc, back to back, in
// alternating order: both see the same moments, and their ratio is the
// library's cost alone. Reported as two counters (ns per call).
template <typename Fixture>
void BM_pair(benchmark::State &state) {
    constexpr int kBlock = 16;
    Fixture fx;
    const fns &libc = libc_direct();
    uint64_t symbol_ns = 0, libc_ns = 0, calls = 0;
    bool symbol_first = true;
    for (auto _ : state) {
        fx.refill(2 * kBlock);
        const uint64_t t0 = now_ns();
        for (int i = 0; i < kBlock; ++i)
            fx.op(symbol_first ? kSymbols : libc);
        const uint64_t t1 = now_ns();
        for (int i = 0; i < kBlock; ++i)
            fx.op(symbol_first ? libc : kSymbols);
        const uint64_t t2 = now_ns();
        symbol_ns += symbol_first ? t1 - t0 : t2 - t1;
        libc_ns += symbol_first ? t2 - t1 : t1 - t0;
        calls += kBlock;
        symbol_first = !symbol_first;
    }
    state.counters["symbol_ns"] = calls ? (double)symbol_ns / (double)calls : 0;
    state.counters["libc_ns"] = calls ? (double)libc_ns / (double)calls : 0;
}

struct call {
    const char *label;
    void (*bm)(benchmark::State &);
};

const call kCalls[] = {
    {"read(pipe, 1 byte)", BM_pair<read_pipe_1_byte>},
    {"fstat(file)", BM_pair<fstat_file>},
    {"close(dup(file))", BM_pair<close_dup_file>},
    {"ioctl(pipe, FIONREAD)", BM_pair<ioctl_fionread_pipe>},
    {"fcntl(file, F_GETFL)", BM_pair<fcntl_getfl>},
    {"stat(file)", BM_pair<stat_file>},
    {"statx(file)", BM_pair<statx_file>},
    {"open+close(file)", BM_pair<open_close_file>},
    {"openat(dir, \"a\")+close", BM_pair<openat_relative_close>},
    {"access(file, R_OK)", BM_pair<access_file>},
    {"opendir/readdir/closedir(3 files)", BM_pair<list_small_dir>},
    {"mmap+munmap(anonymous 4 KiB)", BM_pair<mmap_munmap_anonymous>},
    {"syscall(SYS_getpid)", BM_pair<syscall_getpid>},
};

// ---- child: run the calls, report per-call times on a pipe -----------------

class pipe_reporter : public benchmark::BenchmarkReporter {
public:
    explicit pipe_reporter(FILE *out) : out_(out) {}
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred || r.iterations == 0)
                continue;
            // Every repetition is reported; the driver keeps the fastest.
            if (r.run_type == Run::RT_Aggregate)
                continue;
            auto sym = r.counters.find("symbol_ns"), libc = r.counters.find("libc_ns");
            if (sym == r.counters.end() || libc == r.counters.end())
                continue;
            fprintf(out_, "%s\t%.6f\t%.6f\n", r.run_name.function_name.c_str(), (double)sym->second,
                    (double)libc->second);
        }
    }

private:
    FILE *out_;
};

bool library_loaded() {
    void *p = dlsym(RTLD_DEFAULT, "statx");
    Dl_info info{};
    return p != nullptr && dladdr(p, &info) != 0 && info.dli_fname != nullptr &&
           strstr(info.dli_fname, "libondrave-webcam") != nullptr;
}

int run_child(int argc, char **argv, int out_fd, bool want_library) {
    if (library_loaded() != want_library) {
        fprintf(stderr, "passthrough_bench: library %s in the %s child\n", want_library ? "missing" : "present",
                want_library ? "preloaded" : "plain");
        return 3;
    }
    for (const call &c : kCalls)
        benchmark::RegisterBenchmark(c.label, c.bm);
    benchmark::Initialize(&argc, argv);
    FILE *out = fdopen(out_fd, "w");
    if (out == nullptr)
        return 3;
    pipe_reporter reporter(out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    fclose(out);
    remove_files();
    return 0;
}

// ---- driver: alternate plain and preloaded children, join the results ------

// One child's figures per call: ns per call through the ordinary symbol and
// straight through libc, per repetition.
struct pair_sample {
    double symbol_ns, libc_ns;
};
using results = std::map<std::string, std::vector<pair_sample>>;

const char *g_library = OWC_BENCH_LIBRARY;

bool run_one(const std::vector<std::string> &args, bool preload, results &out) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        if (preload)
            setenv("LD_PRELOAD", g_library, 1);
        else
            unsetenv("LD_PRELOAD");
        const int fd = dup(p[1]);  // without close-on-exec
        std::vector<std::string> a = args;
        a.push_back("--owc-child=" + std::string(preload ? "preloaded" : "plain") + "," + std::to_string(fd));
        std::vector<char *> argv;
        for (std::string &s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(p[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, (size_t)n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            char *rest = nullptr;
            const double sym = strtod(line.c_str() + tab + 1, &rest);
            const double libc = strtod(rest, nullptr);
            if (sym > 0 && libc > 0)
                out[line.substr(0, tab)].push_back({sym, libc});
        }
        start = end + 1;
    }
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

struct samples {
    std::vector<double> plain_ns, preloaded_ns;              // through the ordinary symbol
    std::vector<double> plain_relative, preloaded_relative;  // the same over libc's own, paired
};

int run_driver(int argc, char **argv) {
    int rounds = 3;
    // Flags given on the command line come later and win.
    std::vector<std::string> args = {argv[0], "--benchmark_min_time=0.1", "--benchmark_repetitions=3"};
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = atoi(argv[i] + 9) > 0 ? atoi(argv[i] + 9) : 1;
        else if (strncmp(argv[i], "--library=", 10) == 0)
            g_library = argv[i] + 10;
        else
            args.push_back(argv[i]);
    }
    // Both kinds of child on the same processor.
    const int cpu = sched_getcpu();
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    std::map<std::string, samples> by_call;
    for (int r = 0; r < rounds; ++r) {
        // Alternating order, so that drift in the machine's speed hits both.
        for (int k = 0; k < 2; ++k) {
            const bool preload = (r + k) % 2 == 1;
            results got;
            if (!run_one(args, preload, got)) {
                fprintf(stderr, "passthrough_bench: a %s child failed\n", preload ? "preloaded" : "plain");
                return 1;
            }
            for (const auto &[name, reps] : got) {
                samples &s = by_call[name];
                for (const pair_sample &p : reps) {
                    (preload ? s.preloaded_ns : s.plain_ns).push_back(p.symbol_ns);
                    (preload ? s.preloaded_relative : s.plain_relative).push_back(p.symbol_ns / p.libc_ns);
                }
            }
        }
    }
    printf("Calls that are not the library's, without and with %s preloaded.\n", g_library);
    printf("%d rounds, each one plain and one preloaded run of this program, in alternating order.\n", rounds);
    printf("without, with: median time per call through the ordinary symbol, plain and preloaded runs.\n");
    printf("ratio: every run times each call in short blocks, alternately through the ordinary symbol\n");
    printf("  and straight through libc's own definition; ratio = median(symbol / libc) of the preloaded\n");
    printf("  runs over the same of the plain runs, so that the machine's changing speed cancels out.\n");
    printf("  Target: ratio <= 1.02.\n\n");
    printf("%-36s %13s %13s %8s\n", "call", "without (ns)", "with (ns)", "ratio");
    double worst = 0;
    int missed = 0, shown = 0;
    for (const call &c : kCalls) {
        auto it = by_call.find(c.label);
        if (it == by_call.end() || it->second.plain_ns.empty() || it->second.preloaded_ns.empty())
            continue;
        const samples &s = it->second;
        const double ratio = median(s.preloaded_relative) / median(s.plain_relative);
        worst = ratio > worst ? ratio : worst;
        missed += ratio > 1.02;
        ++shown;
        printf("%-36s %13.1f %13.1f %8.3f%s\n", c.label, median(s.plain_ns), median(s.preloaded_ns), ratio,
               ratio > 1.02 ? "  > 1.02" : "");
    }
    printf("\nworst ratio %.3f; %d of %d calls above 1.02\n", worst, missed, shown);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--owc-child=", 12) == 0) {
            const char *mode = argv[i] + 12;
            const char *comma = strchr(mode, ',');
            if (comma == nullptr)
                return 2;
            const bool want_library = strncmp(mode, "preloaded", 9) == 0;
            const int fd = atoi(comma + 1);
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            return run_child(argc, argv, fd, want_library);
        }
    }
    return run_driver(argc, argv);
}
