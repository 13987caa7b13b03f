// SPDX-License-Identifier: LGPL-2.1-or-later
/* The calls whose instructions passthrough_instr_bench counts under
 * callgrind: passthrough_probe DIR CASE N makes N rounds of one case inside
 * owc_probe_loop, on ordinary objects in DIR that the library must forward.
 * passthrough_probe DIR --list prints each case and its calls per round. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

static char file[4096];
static const char *dir;
static int file_fd, dir_fd, pipe_fds[2];
volatile long sink;

static void read_pipe(void) {
    char c = 'x';
    if (write(pipe_fds[1], &c, 1) == 1)
        sink += read(pipe_fds[0], &c, 1);
}
static void fstat_file(void) {
    struct stat st;
    sink += fstat(file_fd, &st);
}
static void dup_close(void) {
    sink += close(dup(file_fd));
}
static void ioctl_fionread(void) {
    int n;
    sink += ioctl(pipe_fds[0], FIONREAD, &n);
}
static void fcntl_getfl(void) {
    sink += fcntl(file_fd, F_GETFL);
}
static void stat_file(void) {
    struct stat st;
    sink += stat(file, &st);
}
static void statx_file(void) {
    struct statx sx;
    sink += statx(AT_FDCWD, file, 0, STATX_BASIC_STATS, &sx);
}
static void access_file(void) {
    sink += access(file, R_OK);
}
static void open_close(void) {
    sink += close(open(file, O_RDONLY));
}
static void openat_relative_close(void) {
    sink += close(openat(dir_fd, "pt-file", O_RDONLY));
}
/* openat alone: a name that is not there, so that no close follows. */
static void openat_relative_missing(void) {
    sink += openat(dir_fd, "pt-missing", O_RDONLY);
}
static void opendir_readdir_closedir(void) {
    DIR *d = opendir(dir);
    while (readdir(d) != NULL)
        ++sink;
    sink += closedir(d);
}
static void mmap_anonymous(void) {
    void *m = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    sink += munmap(m, 4096);
}
static void syscall_getpid(void) {
    sink += syscall(SYS_getpid);
}
/* What ls -l and realpath ask of every file. */
static void readlink_file(void) {
    char target[64];
    sink += readlink(file, target, sizeof target);
}
static void lgetxattr_file(void) {
    char value[64];
    sink += lgetxattr(file, "security.selinux", value, sizeof value);
}
static void realpath_file(void) {
    char resolved[PATH_MAX];
    sink += realpath(file, resolved) != NULL;
}

/* calls: the library's entry points each round makes (write and munmap are
 * not among them); the directory holds pt-file, so a listing is opendir,
 * four readdir (".", "..", pt-file, end) and closedir. */
static const struct {
    const char *name;
    void (*fn)(void);
    int calls;
} cases[] = {
    {"read(pipe)", read_pipe, 1},
    {"fstat(file)", fstat_file, 1},
    {"dup+close", dup_close, 2},
    {"ioctl(FIONREAD)", ioctl_fionread, 1},
    {"fcntl(F_GETFL)", fcntl_getfl, 1},
    {"stat(file)", stat_file, 1},
    {"statx(file)", statx_file, 1},
    {"access(file)", access_file, 1},
    {"open+close", open_close, 2},
    {"openat(dir, relative)+close", openat_relative_close, 2},
    {"openat(dir, relative, ENOENT)", openat_relative_missing, 1},
    {"opendir+readdir+closedir", opendir_readdir_closedir, 6},
    {"mmap(anonymous)", mmap_anonymous, 1},
    {"syscall(SYS_getpid)", syscall_getpid, 1},
    {"readlink(file)", readlink_file, 1},
    {"lgetxattr(file)", lgetxattr_file, 1},
    {"realpath(file)", realpath_file, 1},
};

__attribute__((noinline)) void owc_probe_loop(void (*fn)(void), long rounds) {
    for (long i = 0; i < rounds; ++i)
        fn();
}

int main(int argc, char **argv) {
    if (argc < 3)
        return 2;
    if (strcmp(argv[2], "--list") == 0) {
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
            printf("%s\t%d\n", cases[i].name, cases[i].calls);
        return 0;
    }
    if (argc != 4)
        return 2;
    dir = argv[1];
    snprintf(file, sizeof file, "%s/pt-file", dir);
    file_fd = open(file, O_CREAT | O_RDWR, 0600);
    dir_fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (file_fd < 0 || dir_fd < 0 || pipe(pipe_fds) != 0)
        return 1;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        if (strcmp(cases[i].name, argv[2]) == 0) {
            owc_probe_loop(cases[i].fn, atol(argv[3]));
            return 0;
        }
    return 3;
}
