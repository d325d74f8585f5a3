/* The limit: what decoding a whole Ogg Opus stream to interleaved float32
 * costs with opusfile alone, for the benchmark to measure the others against.
 *
 *   limit [--dump DIR] FILE...         one file after another; one line each:
 *                                      path seconds cpu_seconds frames channels
 *                                      rss0_kb rss1_kb
 *   limit --threads N FILE...          N pthreads take files from a shared
 *                                      counter; one line: pool N files seconds
 *
 * Each file: op_open_file, one buffer sized once from op_pcm_total x channels
 * (plus one read's worth, so that every op_read_float is offered 5760
 * floats, as tavro does), reads until 0, op_free. The time covers exactly
 * that: open, allocation, decoding and freeing the decoder, not freeing the
 * samples (the Python callers keep theirs too). rss0/rss1 are the peak
 * resident set (VmHWM) before and after the file. --dump writes DIR/<index>.f32 with the raw
 * floats, for comparing bit for bit.
 *
 * Build: cc -O2 -o limit limit.c $(pkg-config --cflags --libs opusfile) -lpthread
 */
#include <opusfile.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define READ_FLOATS 5760

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static double cpu_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

/* Peak resident set of this process image (VmHWM). Not ru_maxrss: across
 * exec Linux carries the parent's peak into the child's ru_maxrss, so a child
 * of a large benchmark driver would report the driver's size. */
static long maxrss_kb(void) {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    if (f == NULL) return -1;
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kb = strtol(line + 6, NULL, 10);
            break;
        }
    }
    fclose(f);
    return kb;
}

/* Decodes path into a new buffer; returns it (caller frees) or NULL. */
static float *decode(const char *path, long long *frames, int *channels) {
    int err = 0;
    OggOpusFile *of = op_open_file(path, &err);
    if (of == NULL) {
        fprintf(stderr, "%s: open failed (%d)\n", path, err);
        return NULL;
    }
    ogg_int64_t total = op_pcm_total(of, -1);
    int ch = op_channel_count(of, -1);
    if (total < 0 || ch <= 0) {
        fprintf(stderr, "%s: no length\n", path);
        op_free(of);
        return NULL;
    }
    size_t cap = (size_t)total * (size_t)ch + READ_FLOATS;
    float *buf = malloc(cap * sizeof(float));
    if (buf == NULL) {
        op_free(of);
        return NULL;
    }
    size_t off = 0;
    for (;;) {
        if (off + READ_FLOATS > cap) {
            fprintf(stderr, "%s: more samples than announced\n", path);
            break;
        }
        int ret = op_read_float(of, buf + off, READ_FLOATS, NULL);
        if (ret == OP_HOLE) continue;
        if (ret < 0) {
            fprintf(stderr, "%s: decode error %d\n", path, ret);
            free(buf);
            op_free(of);
            return NULL;
        }
        if (ret == 0) break;
        off += (size_t)ret * (size_t)ch;
    }
    op_free(of);
    *frames = (long long)(off / (size_t)ch);
    *channels = ch;
    return buf;
}

struct pool {
    char **files;
    int n;
    atomic_int next;
    atomic_int failed;
};

static void *worker(void *arg) {
    struct pool *p = arg;
    for (;;) {
        int i = atomic_fetch_add(&p->next, 1);
        if (i >= p->n) return NULL;
        long long frames;
        int ch;
        float *buf = decode(p->files[i], &frames, &ch);
        if (buf == NULL) atomic_fetch_add(&p->failed, 1);
        free(buf);
    }
}

int main(int argc, char **argv) {
    const char *dump = NULL;
    int threads = 0;
    int i = 1;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
            dump = argv[++i];
        } else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = atoi(argv[++i]);
        } else {
            break;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "usage: %s [--dump DIR | --threads N] FILE...\n", argv[0]);
        return 2;
    }
    char **files = argv + i;
    int n = argc - i;

    if (threads > 0) {
        struct pool p = {files, n, 0, 0};
        pthread_t *tids = calloc((size_t)threads, sizeof(pthread_t));
        double t0 = now();
        for (int t = 0; t < threads; t++) pthread_create(&tids[t], NULL, worker, &p);
        for (int t = 0; t < threads; t++) pthread_join(tids[t], NULL);
        double t1 = now();
        free(tids);
        printf("pool %d %d %.9f\n", threads, n, t1 - t0);
        return atomic_load(&p.failed) ? 1 : 0;
    }

    for (int k = 0; k < n; k++) {
        long long frames = 0;
        int ch = 0;
        long rss0 = maxrss_kb();
        double c0 = cpu_now();
        double t0 = now();
        float *buf = decode(files[k], &frames, &ch);
        double t1 = now();
        double c1 = cpu_now();
        long rss1 = maxrss_kb();
        if (buf == NULL) return 1;
        if (dump != NULL) {
            char name[4096];
            snprintf(name, sizeof name, "%s/%d.f32", dump, k);
            FILE *f = fopen(name, "wb");
            if (f == NULL || fwrite(buf, sizeof(float), (size_t)(frames * ch), f) != (size_t)(frames * ch)) {
                fprintf(stderr, "%s: cannot write\n", name);
                return 1;
            }
            fclose(f);
        }
        free(buf);
        printf("%s %.9f %.9f %lld %d %ld %ld\n", files[k], t1 - t0, c1 - c0, frames, ch, rss0, rss1);
    }
    return 0;
}
