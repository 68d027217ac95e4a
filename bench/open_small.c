/*
 * The C library's side of bench/open_small.py: for every path listed in a
 * file (one a line), nc_open, every attribute (names by number, type and
 * length, the value into a buffer) of the file and of each variable, and
 * nc_close; and the floor of the same work without the library (open, one
 * pread of the header's first 8 KiB, close). Prints "library SECONDS" and
 * "floor SECONDS" for all the paths, read ROUNDS times each.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <netcdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static char value[1 << 16];

static int attributes(int ncid, int varid, int natts)
{
    for (int i = 0; i < natts; ++i) {
        char name[NC_MAX_NAME + 1];
        nc_type type;
        size_t length;
        if (nc_inq_attname(ncid, varid, i, name) || nc_inq_att(ncid, varid, name, &type, &length)) return -1;
        if (length * 8 > sizeof value) return -1;
        if (nc_get_att(ncid, varid, name, value)) return -1;
    }
    return 0;
}

static int library(const char *path)
{
    int ncid, nvars, natts;
    if (nc_open(path, NC_NOWRITE, &ncid)) return -1;
    if (nc_inq(ncid, NULL, &nvars, &natts, NULL) || attributes(ncid, NC_GLOBAL, natts)) return -1;
    for (int v = 0; v < nvars; ++v)
        if (nc_inq_varnatts(ncid, v, &natts) || attributes(ncid, v, natts)) return -1;
    return nc_close(ncid) ? -1 : 0;
}

static int floor_open(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t got = pread(fd, value, 8192, 0);
    close(fd);
    return got > 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIST ROUNDS\n", argv[0]);
        return 2;
    }
    FILE *list = fopen(argv[1], "r");
    if (!list) return 2;
    size_t n = 0, room = 1024;
    char **paths = malloc(room * sizeof *paths);
    char line[4096];
    while (fgets(line, sizeof line, list)) {
        line[strcspn(line, "\n")] = 0;
        if (n == room) paths = realloc(paths, (room *= 2) * sizeof *paths);
        paths[n++] = strdup(line);
    }
    fclose(list);
    const int rounds = atoi(argv[2]);
    for (int r = 0; r < rounds; ++r) {
        double t0 = now();
        for (size_t i = 0; i < n; ++i)
            if (library(paths[i])) {
                printf("error %s\n", paths[i]);
                return 1;
            }
        double t1 = now();
        for (size_t i = 0; i < n; ++i)
            if (floor_open(paths[i])) {
                printf("error %s\n", paths[i]);
                return 1;
            }
        double t2 = now();
        printf("library %.9f\nfloor %.9f\n", t1 - t0, t2 - t1);
    }
    return 0;
}
