// SPDX-License-Identifier: LGPL-2.1-or-later
// Opens PATH with fopen(PATH, MODE) and reports what came back:
//   errno=<e> cloexec=<0|1> len=<n>
//   <content>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    errno = 0;
    FILE *f = fopen(argv[1], argv[2]);
    if (f == nullptr) {
        printf("errno=%d cloexec=0 len=0\n", errno);
        return 0;
    }
    const int cloexec = (fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) ? 1 : 0;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    printf("errno=0 cloexec=%d len=%zu\n", cloexec, n);
    fwrite(buf, 1, n, stdout);
    return 0;
}
