/* The limit for writing: what encoding interleaved float32 PCM to an Ogg Opus
 * file costs with libopusenc alone, for bench/write.py to measure tavro.write
 * against.
 *
 *   write_loop RATE CHANNELS BITRATE OUTDIR FILE.f32...
 *         one file after another; one line each: path seconds cpu_seconds
 *   write_loop --threads N RATE CHANNELS BITRATE OUTDIR FILE.f32...
 *         N pthreads take files from a shared counter; one line:
 *         pool N files seconds
 *
 * Each file is read into memory first (not timed). The time covers the
 * encode as tavro.write does it: comments, ope_encoder_create_callbacks at
 * RATE (libopusenc resamples other rates than 48 kHz itself), bitrate,
 * constrained VBR, complexity 10, 20 ms frames, a serial, one
 * ope_encoder_write_float of the whole buffer, the drain, and the pages
 * written with write(2) to OUTDIR/<index>.opus, closed.
 *
 * Build: cc -O2 -o write_loop write_loop.c $(pkg-config --cflags --libs libopusenc) -lpthread
 */
#include <fcntl.h>
#include <opusenc.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static int rate, channels, bitrate;
static const char *outdir;
static char **files;
static int nfiles;
static float **pcm;
static long *frames;
static atomic_int next_file;

static int write_cb(void *user, const unsigned char *ptr, opus_int32 len) {
    int fd = *(int *)user;
    while (len > 0) {
        ssize_t done = write(fd, ptr, (size_t)len);
        if (done < 0) return 1;
        ptr += done;
        len -= (opus_int32)done;
    }
    return 0;
}

static int close_cb(void *user) {
    (void)user;
    return 0;
}

static void die(const char *what, int code) {
    fprintf(stderr, "write_loop: %s: %s\n", what, code ? ope_strerror(code) : "failed");
    exit(1);
}

static void encode(int i) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%d.opus", outdir, i);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) die(path, 0);
    OpusEncCallbacks cb = {write_cb, close_cb};
    OggOpusComments *comments = ope_comments_create();
    int err = 0;
    OggOpusEnc *enc = ope_encoder_create_callbacks(&cb, &fd, comments, rate, channels, channels > 2 ? 1 : 0, &err);
    if (enc == NULL) die("create", err);
    if ((err = ope_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate))) != OPE_OK) die("bitrate", err);
    if ((err = ope_encoder_ctl(enc, OPUS_SET_VBR(1))) != OPE_OK) die("vbr", err);
    if ((err = ope_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(1))) != OPE_OK) die("vbr", err);
    if ((err = ope_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10))) != OPE_OK) die("complexity", err);
    if ((err = ope_encoder_ctl(enc, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS))) != OPE_OK) die("frame", err);
    if ((err = ope_encoder_ctl(enc, OPE_SET_SERIALNO(i + 1))) != OPE_OK) die("serial", err);
    if ((err = ope_encoder_write_float(enc, pcm[i], (int)frames[i])) != OPE_OK) die("write", err);
    if ((err = ope_encoder_drain(enc)) != OPE_OK) die("drain", err);
    ope_encoder_destroy(enc);
    ope_comments_destroy(comments);
    if (close(fd) != 0) die(path, 0);
}

static void *worker(void *arg) {
    (void)arg;
    for (;;) {
        int i = atomic_fetch_add(&next_file, 1);
        if (i >= nfiles) return NULL;
        encode(i);
    }
}

static void load(int i) {
    FILE *f = fopen(files[i], "rb");
    if (f == NULL) die(files[i], 0);
    fseek(f, 0, SEEK_END);
    long bytes = ftell(f);
    fseek(f, 0, SEEK_SET);
    pcm[i] = malloc((size_t)bytes);
    if (pcm[i] == NULL || fread(pcm[i], 1, (size_t)bytes, f) != (size_t)bytes) die(files[i], 0);
    fclose(f);
    frames[i] = bytes / (long)(sizeof(float) * (size_t)channels);
}

int main(int argc, char **argv) {
    int threads = 0;
    if (argc > 2 && strcmp(argv[1], "--threads") == 0) {
        threads = atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc < 6) {
        fprintf(stderr, "usage: write_loop [--threads N] RATE CHANNELS BITRATE OUTDIR FILE.f32...\n");
        return 2;
    }
    rate = atoi(argv[1]);
    channels = atoi(argv[2]);
    bitrate = atoi(argv[3]);
    outdir = argv[4];
    files = argv + 5;
    nfiles = argc - 5;
    pcm = calloc((size_t)nfiles, sizeof *pcm);
    frames = calloc((size_t)nfiles, sizeof *frames);
    for (int i = 0; i < nfiles; i++) load(i);
    if (threads > 0) {
        pthread_t *t = calloc((size_t)threads, sizeof *t);
        double t0 = now(CLOCK_MONOTONIC);
        for (int k = 0; k < threads; k++) pthread_create(&t[k], NULL, worker, NULL);
        for (int k = 0; k < threads; k++) pthread_join(t[k], NULL);
        printf("pool %d %d %.6f\n", threads, nfiles, now(CLOCK_MONOTONIC) - t0);
        return 0;
    }
    for (int i = 0; i < nfiles; i++) {
        double w0 = now(CLOCK_MONOTONIC), c0 = now(CLOCK_PROCESS_CPUTIME_ID);
        encode(i);
        printf("%s %.6f %.6f\n", files[i], now(CLOCK_MONOTONIC) - w0, now(CLOCK_PROCESS_CPUTIME_ID) - c0);
    }
    return 0;
}
