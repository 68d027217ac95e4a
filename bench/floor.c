/*
 * The C floor of the benchmark: each workload done directly through the
 * netCDF C library that the module links, timed by this program itself.
 *
 * One binary, one workload argument:
 *
 *     floor make_grid PATH              write the 64 x 1024 x 1024 float32 test file
 *     floor make_attrs PATH NVARS NATTS write the many-attributes test file
 *     floor make_vars PATH NVARS FIRST  write NVARS 32 MiB float variables
 *     floor WORKLOAD ARGS...            run one sample of a workload
 *     floor mem WORKLOAD ARGS...        the same, then "mem BYTES": peak RSS
 *                                       during the workload above RSS before it
 *     floor serve                       read "WORKLOAD ARGS..." lines from stdin
 *
 * Every workload prints one line:  ok SECONDS CHECKSUM [EXTRA...]
 * SECONDS covers only the measured part (files are opened before and closed
 * after, except where the workload itself is opening or closing).  CHECKSUM is
 * computed outside the measured part over the float32 values the workload
 * produced, in order (see checksum()), so the driver can compare it with what
 * every other implementation returned.  Errors print "error MESSAGE".
 *
 * "serve" lets the driver interleave samples of all implementations without
 * paying for a process start per sample.
 */
#define _GNU_SOURCE
#include <netcdf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#define NT 64
#define NY 1024
#define NX 1024

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

static char errbuf[512];

#define CHECK(call)                                                            \
    do {                                                                       \
        int status_ = (call);                                                  \
        if (status_ != NC_NOERR) {                                             \
            snprintf(errbuf, sizeof errbuf, "%s: %s (line %d)", #call,         \
                     nc_strerror(status_), __LINE__);                          \
            return -1;                                                         \
        }                                                                      \
    } while (0)

/* Fletcher-style sum over the 32-bit words of the values: s1 = sum of w[i],
 * s2 = sum of (n - i) * w[i], both modulo 2^64.  Order-sensitive, cheap, and
 * easy to compute the same way with NumPy. */
typedef struct {
    uint64_t s1, s2;
} checksum_t;

static void checksum_add(checksum_t *c, const float *v, size_t n)
{
    const uint32_t *w = (const uint32_t *)v;
    uint64_t s1 = c->s1, s2 = c->s2;
    for (size_t i = 0; i < n; i++) {
        s1 += w[i];
        s2 += s1;
    }
    c->s1 = s1;
    c->s2 = s2;
}

static void print_ok(double seconds, checksum_t c, const char *extra)
{
    printf("ok %.9f %016llx%016llx%s%s\n", seconds, (unsigned long long)c.s1,
           (unsigned long long)c.s2, extra ? " " : "", extra ? extra : "");
    fflush(stdout);
}

/* The value stored at linear position n of the test grid: a 23-bit integer,
 * exact in float32, different for neighbouring positions. */
static float grid_value(uint64_t n)
{
    uint32_t h = (uint32_t)(n * 2654435761u);
    return (float)(h >> 9);
}

static void *xmalloc(size_t n)
{
    void *p = malloc(n ? n : 1);
    if (!p) {
        fprintf(stderr, "out of memory\n");
        exit(2);
    }
    return p;
}

/* Large result buffers are allocated the way NumPy allocates array data on
 * Linux: plain malloc, with transparent huge pages asked for from 4 MiB on.
 * Without that the floor would pay for four times as many page faults as
 * the module's NumPy arrays do and stop being a floor. */
static void *big_alloc(size_t n)
{
    void *p = malloc(n ? n : 1);
    if (p && n >= ((size_t)1 << 22)) {
        uintptr_t a = ((uintptr_t)p + 4095) & ~(uintptr_t)4095;
        madvise((void *)a, n - (a - (uintptr_t)p), MADV_HUGEPAGE);
    }
    return p;
}

/* Peak-RSS bookkeeping for "floor mem WORKLOAD ...": RSS before the
 * workload, and the kernel's high-water mark, reset just before it. */
static long status_kib(const char *field)
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long v = -1;
    size_t n = strlen(field);
    if (!f)
        return -1;
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, field, n) && line[n] == ':') {
            v = atol(line + n + 1);
            break;
        }
    fclose(f);
    return v;
}

static int reset_peak(void)
{
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (!f)
        return 0;
    int ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

/* Reads a whole small binary file (index lists, data to write). */
static void *slurp(const char *path, size_t *size)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    void *buf = xmalloc((size_t)n);
    if (fread(buf, 1, (size_t)n, f) != (size_t)n) {
        fclose(f);
        free(buf);
        return NULL;
    }
    fclose(f);
    *size = (size_t)n;
    return buf;
}

/* ---- test data ---------------------------------------------------------- */

static int make_grid(const char *path)
{
    int ncid, dims[3], varid;
    CHECK(nc_create(path, NC_CLOBBER, &ncid));
    CHECK(nc_def_dim(ncid, "time", NC_UNLIMITED, &dims[0]));
    CHECK(nc_def_dim(ncid, "y", NY, &dims[1]));
    CHECK(nc_def_dim(ncid, "x", NX, &dims[2]));
    CHECK(nc_def_var(ncid, "v", NC_FLOAT, 3, dims, &varid));
    CHECK(nc_enddef(ncid));
    float *plane = xmalloc(sizeof(float) * NY * NX);
    for (size_t t = 0; t < NT; t++) {
        for (size_t i = 0; i < (size_t)NY * NX; i++)
            plane[i] = grid_value(t * NY * NX + i);
        size_t start[3] = {t, 0, 0}, count[3] = {1, NY, NX};
        CHECK(nc_put_vara_float(ncid, varid, start, count, plane));
    }
    free(plane);
    CHECK(nc_close(ncid));
    print_ok(0.0, (checksum_t){0, 0}, NULL);
    return 0;
}

/* W9 data: nvars fixed-size float variables v0, v1, ... of 8 x 1024 x 1024
 * (32 MiB each) in one 64-bit offset file, variable i holding the grid values
 * from position i * 8 * 1024 * 1024 on. */
static int make_vars(const char *path, int nvars, int first)
{
    int ncid, dims[3], varid;
    char name[32];
    CHECK(nc_create(path, NC_CLOBBER | NC_64BIT_OFFSET, &ncid));
    CHECK(nc_set_fill(ncid, NC_NOFILL, NULL));
    CHECK(nc_def_dim(ncid, "t", 8, &dims[0]));
    CHECK(nc_def_dim(ncid, "y", NY, &dims[1]));
    CHECK(nc_def_dim(ncid, "x", NX, &dims[2]));
    for (int i = 0; i < nvars; i++) {
        snprintf(name, sizeof name, "v%d", first + i);
        CHECK(nc_def_var(ncid, name, NC_FLOAT, 3, dims, &varid));
    }
    CHECK(nc_enddef(ncid));
    float *plane = xmalloc(sizeof(float) * NY * NX);
    for (int i = 0; i < nvars; i++) {
        for (size_t t = 0; t < 8; t++) {
            uint64_t base = ((uint64_t)(first + i) * 8 + t) * NY * NX;
            for (size_t k = 0; k < (size_t)NY * NX; k++)
                plane[k] = grid_value(base + k);
            size_t start[3] = {t, 0, 0}, count[3] = {1, NY, NX};
            CHECK(nc_put_vara_float(ncid, i, start, count, plane));
        }
    }
    free(plane);
    CHECK(nc_close(ncid));
    print_ok(0.0, (checksum_t){0, 0}, NULL);
    return 0;
}

/* Attribute j of variable i: kinds cycle through text, int, float, double
 * arrays and short; values derived from i and j. */
static int make_attrs(const char *path, int nvars, int natts)
{
    int ncid, dims[4], varid;
    char name[64], text[64];
    CHECK(nc_create(path, NC_CLOBBER, &ncid));
    CHECK(nc_def_dim(ncid, "time", NC_UNLIMITED, &dims[0]));
    CHECK(nc_def_dim(ncid, "a", 3, &dims[1]));
    CHECK(nc_def_dim(ncid, "b", 5, &dims[2]));
    CHECK(nc_def_dim(ncid, "c", 7, &dims[3]));
    CHECK(nc_put_att_text(ncid, NC_GLOBAL, "title", 14, "attribute test"));
    for (int i = 0; i < nvars; i++) {
        snprintf(name, sizeof name, "var_%04d", i);
        int nd = 1 + i % 3;
        int vd[3] = {dims[1 + i % 3], dims[1 + (i + 1) % 3], dims[1 + (i + 2) % 3]};
        CHECK(nc_def_var(ncid, name, i % 2 ? NC_FLOAT : NC_SHORT, nd, vd, &varid));
        for (int j = 0; j < natts; j++) {
            snprintf(name, sizeof name, "att_%02d", j);
            switch (j % 5) {
            case 0: {
                int n = snprintf(text, sizeof text, "text %d of variable %d", j, i);
                CHECK(nc_put_att_text(ncid, varid, name, (size_t)n, text));
                break;
            }
            case 1: {
                int v = i * 100 + j;
                CHECK(nc_put_att_int(ncid, varid, name, NC_INT, 1, &v));
                break;
            }
            case 2: {
                float v[2] = {(float)i + 0.5f, (float)j - 0.25f};
                CHECK(nc_put_att_float(ncid, varid, name, NC_FLOAT, 2, v));
                break;
            }
            case 3: {
                double v[3] = {i * 0.125, j * 1e3, -1.0};
                CHECK(nc_put_att_double(ncid, varid, name, NC_DOUBLE, 3, v));
                break;
            }
            default: {
                short v = (short)(j - i % 50);
                CHECK(nc_put_att_short(ncid, varid, name, NC_SHORT, 1, &v));
                break;
            }
            }
        }
    }
    CHECK(nc_close(ncid));
    print_ok(0.0, (checksum_t){0, 0}, NULL);
    return 0;
}

/* ---- reads --------------------------------------------------------------- */

static int open_grid(const char *path, int *ncid, int *varid)
{
    CHECK(nc_open(path, NC_NOWRITE, ncid));
    CHECK(nc_inq_varid(*ncid, "v", varid));
    return 0;
}

/* W1: the whole variable in one call, into a freshly allocated buffer (as a
 * new array has to be). */
static int w1_full(const char *path)
{
    int ncid, varid;
    if (open_grid(path, &ncid, &varid))
        return -1;
    size_t n = (size_t)NT * NY * NX;
    double t0 = now();
    float *buf = big_alloc(n * sizeof(float));
    if (!buf) {
        snprintf(errbuf, sizeof errbuf, "out of memory");
        return -1;
    }
    CHECK(nc_get_var_float(ncid, varid, buf));
    double t1 = now();
    checksum_t c = {0, 0};
    checksum_add(&c, buf, n);
    free(buf);
    CHECK(nc_close(ncid));
    print_ok(t1 - t0, c, NULL);
    return 0;
}

/* W2, reference: every selected row read with nc_get_vara, the wanted
 * elements picked in memory. */
static int w2_rows(const char *path, int st, int sy, int sx)
{
    int ncid, varid;
    if (open_grid(path, &ncid, &varid))
        return -1;
    size_t mt = (NT + st - 1) / st, my = (NY + sy - 1) / sy, mx = (NX + sx - 1) / sx;
    size_t n = mt * my * mx;
    float row[NX];
    double t0 = now();
    float *out = big_alloc(n * sizeof(float));
    if (!out) {
        snprintf(errbuf, sizeof errbuf, "out of memory");
        return -1;
    }
    float *p = out;
    for (size_t t = 0; t < NT; t += st)
        for (size_t y = 0; y < NY; y += sy) {
            size_t start[3] = {t, y, 0}, count[3] = {1, 1, NX};
            CHECK(nc_get_vara_float(ncid, varid, start, count, row));
            for (size_t x = 0; x < NX; x += sx)
                *p++ = row[x];
        }
    double t1 = now();
    checksum_t c = {0, 0};
    checksum_add(&c, out, n);
    free(out);
    CHECK(nc_close(ncid));
    print_ok(t1 - t0, c, NULL);
    return 0;
}

/* W2, the library's own strided call. */
static int w2_vars(const char *path, int st, int sy, int sx)
{
    int ncid, varid;
    if (open_grid(path, &ncid, &varid))
        return -1;
    size_t mt = (NT + st - 1) / st, my = (NY + sy - 1) / sy, mx = (NX + sx - 1) / sx;
    size_t n = mt * my * mx;
    size_t start[3] = {0, 0, 0}, count[3] = {mt, my, mx};
    ptrdiff_t stride[3] = {st, sy, sx};
    double t0 = now();
    float *out = big_alloc(n * sizeof(float));
    if (!out) {
        snprintf(errbuf, sizeof errbuf, "out of memory");
        return -1;
    }
    CHECK(nc_get_vars_float(ncid, varid, start, count, stride, out));
    double t1 = now();
    checksum_t c = {0, 0};
    checksum_add(&c, out, n);
    free(out);
    CHECK(nc_close(ncid));
    print_ok(t1 - t0, c, NULL);
    return 0;
}

/* W3: single elements with nc_get_var1; the index file holds int32 triples. */
static int w3_points(const char *path, const char *index_path)
{
    int ncid, varid;
    size_t size;
    int32_t *idx = slurp(index_path, &size);
    if (!idx) {
        snprintf(errbuf, sizeof errbuf, "cannot read %s", index_path);
        return -1;
    }
    size_t n = size / (3 * sizeof(int32_t));
    float *out = xmalloc(n * sizeof(float));
    if (open_grid(path, &ncid, &varid))
        return -1;
    double t0 = now();
    for (size_t i = 0; i < n; i++) {
        size_t pos[3] = {(size_t)idx[3 * i], (size_t)idx[3 * i + 1], (size_t)idx[3 * i + 2]};
        CHECK(nc_get_var1_float(ncid, varid, pos, &out[i]));
    }
    double t1 = now();
    checksum_t c = {0, 0};
    checksum_add(&c, out, n);
    free(out);
    free(idx);
    CHECK(nc_close(ncid));
    print_ok(t1 - t0, c, NULL);
    return 0;
}

/* W4: whole rows v[t, y] with nc_get_vara; the index file holds int32 pairs. */
static int w4_rows(const char *path, const char *index_path)
{
    int ncid, varid;
    size_t size;
    int32_t *idx = slurp(index_path, &size);
    if (!idx) {
        snprintf(errbuf, sizeof errbuf, "cannot read %s", index_path);
        return -1;
    }
    size_t n = size / (2 * sizeof(int32_t));
    float *out = big_alloc(n * NX * sizeof(float));
    if (!out) {
        snprintf(errbuf, sizeof errbuf, "out of memory");
        return -1;
    }
    if (open_grid(path, &ncid, &varid))
        return -1;
    double t0 = now();
    for (size_t i = 0; i < n; i++) {
        size_t start[3] = {(size_t)idx[2 * i], (size_t)idx[2 * i + 1], 0};
        size_t count[3] = {1, 1, NX};
        CHECK(nc_get_vara_float(ncid, varid, start, count, out + i * NX));
    }
    double t1 = now();
    checksum_t c = {0, 0};
    checksum_add(&c, out, n * NX);
    free(out);
    free(idx);
    CHECK(nc_close(ncid));
    print_ok(t1 - t0, c, NULL);
    return 0;
}

/* ---- writes -------------------------------------------------------------- */

/* W5: create, append records one at a time, close; all of it measured.
 * The data file holds nrec * ncol float32 in native order. */
/* Creates a file with the library's defaults and appends nrec records of
 * ncol floats one record per call, as the append workloads do; the file is
 * left open in data mode. */
static int create_and_append(const char *path, const float *data, size_t nrec, int ncol, int *ncid_out,
                             int *varid_out)
{
    int ncid, dims[2], varid;
    CHECK(nc_create(path, NC_CLOBBER, &ncid));
    CHECK(nc_def_dim(ncid, "time", NC_UNLIMITED, &dims[0]));
    CHECK(nc_def_dim(ncid, "x", (size_t)ncol, &dims[1]));
    CHECK(nc_def_var(ncid, "v", NC_FLOAT, 2, dims, &varid));
    CHECK(nc_enddef(ncid));
    for (size_t i = 0; i < nrec; i++) {
        size_t start[2] = {i, 0}, count[2] = {1, (size_t)ncol};
        CHECK(nc_put_vara_float(ncid, varid, start, count, data + i * (size_t)ncol));
    }
    *ncid_out = ncid;
    *varid_out = varid;
    return NC_NOERR;
}

static int w5_append(const char *path, const char *data_path, int ncol)
{
    size_t size;
    float *data = slurp(data_path, &size);
    if (!data) {
        snprintf(errbuf, sizeof errbuf, "cannot read %s", data_path);
        return -1;
    }
    size_t nrec = size / (sizeof(float) * (size_t)ncol);
    int ncid, varid;
    double t0 = now();
    if (create_and_append(path, data, nrec, ncol, &ncid, &varid) < 0) return -1;
    CHECK(nc_close(ncid));
    double t1 = now();
    checksum_t c = {0, 0};
    checksum_add(&c, data, nrec * (size_t)ncol);
    free(data);
    print_ok(t1 - t0, c, NULL);
    return 0;
}

/* W6: create an n x n float32 variable and write it whole from a ready
 * buffer (zeros, or one row 0, 1, 2, ... repeated), then close.  The buffer
 * is filled before the clock starts. */
static int w6_fill(const char *path, int n, const char *kind)
{
    size_t total = (size_t)n * (size_t)n;
    float *buf = big_alloc(total * sizeof(float));
    if (!buf) {
        snprintf(errbuf, sizeof errbuf, "out of memory");
        return -1;
    }
    int row = strcmp(kind, "row") == 0;
    for (size_t i = 0; i < total; i++)
        buf[i] = row ? (float)(i % (size_t)n) : 0.0f;
    int ncid, dims[2], varid;
    double t0 = now();
    CHECK(nc_create(path, NC_CLOBBER, &ncid));
    CHECK(nc_def_dim(ncid, "y", (size_t)n, &dims[0]));
    CHECK(nc_def_dim(ncid, "x", (size_t)n, &dims[1]));
    CHECK(nc_def_var(ncid, "v", NC_FLOAT, 2, dims, &varid));
    CHECK(nc_enddef(ncid));
    CHECK(nc_put_var_float(ncid, varid, buf));
    CHECK(nc_close(ncid));
    double t1 = now();
    checksum_t c = {0, 0};
    checksum_add(&c, buf, total);
    free(buf);
    print_ok(t1 - t0, c, NULL);
    return 0;
}

/* W10: create, append records one at a time (as W5), then read back single
 * elements and whole records at given positions through the same handle,
 * close; all of it measured.  The point file holds int32 pairs (record,
 * column), the row file int32 record numbers.  The checksum covers the values
 * read back: the points first, then the rows. */
static int w10_mixed(const char *path, const char *data_path, int ncol, const char *points_path,
                    const char *rows_path)
{
    size_t size, psize, rsize;
    float *data = slurp(data_path, &size);
    int32_t *points = slurp(points_path, &psize);
    int32_t *rows = slurp(rows_path, &rsize);
    if (!data || !points || !rows) {
        snprintf(errbuf, sizeof errbuf, "cannot read the W10 inputs");
        return -1;
    }
    size_t nrec = size / (sizeof(float) * (size_t)ncol);
    size_t npoints = psize / (2 * sizeof(int32_t)), nrows = rsize / sizeof(int32_t);
    float *out = xmalloc((npoints + nrows * (size_t)ncol) * sizeof(float));
    int ncid, varid;
    double t0 = now();
    if (create_and_append(path, data, nrec, ncol, &ncid, &varid) < 0) return -1;
    for (size_t i = 0; i < npoints; i++) {
        size_t pos[2] = {(size_t)points[2 * i], (size_t)points[2 * i + 1]};
        CHECK(nc_get_var1_float(ncid, varid, pos, &out[i]));
    }
    for (size_t i = 0; i < nrows; i++) {
        size_t start[2] = {(size_t)rows[i], 0}, count[2] = {1, (size_t)ncol};
        CHECK(nc_get_vara_float(ncid, varid, start, count, out + npoints + i * (size_t)ncol));
    }
    CHECK(nc_close(ncid));
    double t1 = now();
    checksum_t c = {0, 0};
    checksum_add(&c, out, npoints + nrows * (size_t)ncol);
    free(out);
    free(rows);
    free(points);
    free(data);
    print_ok(t1 - t0, c, NULL);
    return 0;
}

/* ---- attributes ---------------------------------------------------------- */

/* W7: open, fetch every attribute of every variable and the file, close.
 * Prints the number of variables and attributes, the text bytes and the sum
 * of all numeric values, for the driver to compare. */
static int w7_attrs(const char *path)
{
    int ncid, nvars, natts_global;
    size_t nattr = 0, text_bytes = 0;
    double numeric_sum = 0.0;
    char name[NC_MAX_NAME + 1];
    char vname[NC_MAX_NAME + 1];
    size_t cap = 4096;
    char *buf = xmalloc(cap);
    double t0 = now();
    CHECK(nc_open(path, NC_NOWRITE, &ncid));
    CHECK(nc_inq(ncid, NULL, &nvars, &natts_global, NULL));
    for (int v = -1; v < nvars; v++) {
        int varid = v < 0 ? NC_GLOBAL : v, natts;
        if (v < 0) {
            natts = natts_global;
        } else {
            nc_type vt;
            int nd, dimids[NC_MAX_VAR_DIMS];
            CHECK(nc_inq_var(ncid, varid, vname, &vt, &nd, dimids, &natts));
        }
        for (int a = 0; a < natts; a++) {
            nc_type at;
            size_t len;
            CHECK(nc_inq_attname(ncid, varid, a, name));
            CHECK(nc_inq_att(ncid, varid, name, &at, &len));
            if (len * 8 > cap) {
                cap = len * 8;
                free(buf);
                buf = xmalloc(cap);
            }
            CHECK(nc_get_att(ncid, varid, name, buf));
            nattr++;
            switch (at) {
            case NC_CHAR:
                text_bytes += len;
                break;
            case NC_BYTE:
                for (size_t i = 0; i < len; i++) numeric_sum += ((signed char *)buf)[i];
                break;
            case NC_SHORT:
                for (size_t i = 0; i < len; i++) numeric_sum += ((short *)buf)[i];
                break;
            case NC_INT:
                for (size_t i = 0; i < len; i++) numeric_sum += ((int *)buf)[i];
                break;
            case NC_FLOAT:
                for (size_t i = 0; i < len; i++) numeric_sum += ((float *)buf)[i];
                break;
            case NC_DOUBLE:
                for (size_t i = 0; i < len; i++) numeric_sum += ((double *)buf)[i];
                break;
            default:
                break;
            }
        }
    }
    CHECK(nc_close(ncid));
    double t1 = now();
    free(buf);
    char extra[128];
    snprintf(extra, sizeof extra, "%d %zu %zu %.17g", nvars, nattr, text_bytes, numeric_sum);
    print_ok(t1 - t0, (checksum_t){0, 0}, extra);
    return 0;
}

/* ---- dispatch ------------------------------------------------------------ */

static int dispatch(int argc, char **argv)
{
    const char *w = argv[0];
#define NEED(k)                                                                \
    do {                                                                       \
        if (argc != (k) + 1) {                                                 \
            snprintf(errbuf, sizeof errbuf, "%s takes %d arguments", w, (k));  \
            return -1;                                                         \
        }                                                                      \
    } while (0)
    if (!strcmp(w, "mem") && argc > 1) {
        long base = status_kib("VmRSS");
        int exact = reset_peak();
        int rc = dispatch(argc - 1, argv + 1);
        long peak = exact ? status_kib("VmHWM") : -1;
        if (rc == 0) {
            printf("mem %ld\n", peak < 0 ? -1L : (peak - base) * 1024L);
            fflush(stdout);
        }
        return rc;
    }
    if (!strcmp(w, "make_grid")) {
        NEED(1);
        return make_grid(argv[1]);
    }
    if (!strcmp(w, "make_vars")) {
        NEED(3);
        return make_vars(argv[1], atoi(argv[2]), atoi(argv[3]));
    }
    if (!strcmp(w, "make_attrs")) {
        NEED(3);
        return make_attrs(argv[1], atoi(argv[2]), atoi(argv[3]));
    }
    if (!strcmp(w, "W1")) {
        NEED(1);
        return w1_full(argv[1]);
    }
    if (!strcmp(w, "W2rows") || !strcmp(w, "W2vars")) {
        NEED(4);
        int st = atoi(argv[2]), sy = atoi(argv[3]), sx = atoi(argv[4]);
        return w[2] == 'r' ? w2_rows(argv[1], st, sy, sx) : w2_vars(argv[1], st, sy, sx);
    }
    if (!strcmp(w, "W3")) {
        NEED(2);
        return w3_points(argv[1], argv[2]);
    }
    if (!strcmp(w, "W4")) {
        NEED(2);
        return w4_rows(argv[1], argv[2]);
    }
    if (!strcmp(w, "W5")) {
        NEED(3);
        return w5_append(argv[1], argv[2], atoi(argv[3]));
    }
    if (!strcmp(w, "W6")) {
        NEED(3);
        return w6_fill(argv[1], atoi(argv[2]), argv[3]);
    }
    if (!strcmp(w, "W7")) {
        NEED(1);
        return w7_attrs(argv[1]);
    }
    if (!strcmp(w, "W10")) {
        NEED(5);
        return w10_mixed(argv[1], argv[2], atoi(argv[3]), argv[4], argv[5]);
    }
    snprintf(errbuf, sizeof errbuf, "unknown workload %s", w);
    return -1;
}

static void run(int argc, char **argv)
{
    errbuf[0] = 0;
    if (dispatch(argc, argv)) {
        printf("error %s\n", errbuf);
        fflush(stdout);
    }
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s WORKLOAD ARGS... | serve\n", argv[0]);
        return 2;
    }
    if (strcmp(argv[1], "serve") != 0) {
        errbuf[0] = 0;
        if (dispatch(argc - 1, argv + 1)) {
            printf("error %s\n", errbuf);
            return 1;
        }
        return 0;
    }
    char line[8192];
    while (fgets(line, sizeof line, stdin)) {
        char *words[16];
        int n = 0;
        for (char *tok = strtok(line, " \t\r\n"); tok && n < 16; tok = strtok(NULL, " \t\r\n"))
            words[n++] = tok;
        if (n == 0)
            continue;
        if (!strcmp(words[0], "quit"))
            break;
        run(n, words);
    }
    return 0;
}
