/* The limit of a point series read with pread: one 4-byte pread per
 * record, the records split in equal contiguous shares over a number of
 * threads (started for each sample, as a split read starts its own).
 *
 *   pread_floor PATH BEGIN RECORD_SIZE RECORDS THREADS SAMPLES COLD
 *
 * COLD 1 drops the file's pages (posix_fadvise) before each sample.
 * Prints the median time of the samples in seconds. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static int fd;
static long long begin, record_size, records;
static int threads;

struct share { long long from, to; int failed; };

static void *read_share(void *arg)
{
    struct share *s = arg;
    char value[4];
    for (long long r = s->from; r < s->to; ++r)
        if (pread(fd, value, sizeof value, begin + r * record_size) != (ssize_t)sizeof value) s->failed = 1;
    return NULL;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    if (argc != 8) {
        fprintf(stderr, "usage: pread_floor PATH BEGIN RECORD_SIZE RECORDS THREADS SAMPLES COLD\n");
        return 2;
    }
    fd = open(argv[1], O_RDONLY);
    if (fd < 0) { perror(argv[1]); return 1; }
    begin = atoll(argv[2]);
    record_size = atoll(argv[3]);
    records = atoll(argv[4]);
    threads = atoi(argv[5]);
    int samples = atoi(argv[6]), cold = atoi(argv[7]);
    if (threads < 1 || threads > 64 || samples < 1) return 2;
    double *times = calloc((size_t)samples, sizeof *times);
    pthread_t ids[64];
    struct share shares[64];
    for (int k = 0; k < samples; ++k) {
        if (cold) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        double start = now();
        for (int t = 0; t < threads; ++t) {
            shares[t] = (struct share){records * t / threads, records * (t + 1) / threads, 0};
            if (t > 0 && pthread_create(&ids[t], NULL, read_share, &shares[t]) != 0) return 1;
        }
        read_share(&shares[0]);
        for (int t = 1; t < threads; ++t) pthread_join(ids[t], NULL);
        times[k] = now() - start;
        for (int t = 0; t < threads; ++t)
            if (shares[t].failed) { fprintf(stderr, "pread_floor: short read\n"); return 1; }
    }
    qsort(times, (size_t)samples, sizeof *times, by_value);
    printf("%.9f\n", times[samples / 2]);
    free(times);
    close(fd);
    return 0;
}
