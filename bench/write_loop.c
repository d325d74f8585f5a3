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
 * encode as tavro.write does it. Mono or stereo at 8, 12, 16 or 24 kHz, as
 * tavro encodes them at their rate: opus_multistream_surround_encoder_create
 * at RATE, the same settings, OpusHead and OpusTags (512 bytes of padding)
 * each flushed onto its own page with libogg, 20 ms packets from the
 * buffer, the last padded with silence up to the lookahead, pages out with
 * ogg_stream_pageout and a flush before a page would pass 1 s of audio, the
 * end granule trimming. Any other rate: comments, ope_encoder_create_callbacks at RATE
 * (libopusenc resamples other rates than 48 kHz itself), bitrate,
 * constrained VBR, complexity 10, 20 ms frames, a serial, one
 * ope_encoder_write_float of the whole buffer, the drain. The pages are
 * written with write(2) to OUTDIR/<index>.opus, closed.
 *
 * Build: cc -O2 -o write_loop write_loop.c $(pkg-config --cflags --libs libopusenc opus ogg) -lpthread
 */
#include <fcntl.h>
#include <ogg/ogg.h>
#include <opus_multistream.h>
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

static void put_le(unsigned char *p, unsigned v, int bytes) {
    for (int k = 0; k < bytes; k++) p[k] = (unsigned char)(v >> (8 * k));
}

static void write_page(int fd, const ogg_page *og) {
    if (write_cb(&fd, og->header, og->header_len) || write_cb(&fd, og->body, og->body_len)) die("page", 0);
}

static void packet_in(ogg_stream_state *os, unsigned char *data, long bytes, ogg_int64_t granule, ogg_int64_t no,
                      int eos) {
    ogg_packet op = {data, bytes, no == 0, eos, granule, no};
    if (ogg_stream_packetin(os, &op) != 0) die("packetin", 0);
}

static void encode_native(int i, int fd) {
    int err = 0, streams = 0, coupled = 0;
    unsigned char mapping[2];
    OpusMSEncoder *enc = opus_multistream_surround_encoder_create(rate, channels, 0, &streams, &coupled, mapping,
                                                                  OPUS_APPLICATION_AUDIO, &err);
    if (enc == NULL) die("create", 0);
    opus_multistream_encoder_ctl(enc, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS));
    opus_multistream_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
    opus_multistream_encoder_ctl(enc, OPUS_SET_VBR(1));
    opus_multistream_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(1));
    opus_multistream_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
    opus_int32 lookahead = 0;
    opus_multistream_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
    const int k = 48000 / rate, frame = rate / 50;
    ogg_stream_state os;
    ogg_page og;
    if (ogg_stream_init(&os, i + 1) != 0) die("ogg", 0);
    unsigned char head[19] = "OpusHead";
    head[8] = 1;
    head[9] = (unsigned char)channels;
    put_le(head + 10, (unsigned)(lookahead * k), 2);
    put_le(head + 12, (unsigned)rate, 4);
    put_le(head + 16, 0, 3);
    packet_in(&os, head, 19, 0, 0, 0);
    while (ogg_stream_flush(&os, &og)) write_page(fd, &og);
    const char *vendor = opus_get_version_string();
    const size_t vlen = strlen(vendor), tlen = 8 + 4 + vlen + 4 + 512;
    unsigned char *tags = calloc(1, tlen);
    memcpy(tags, "OpusTags", 8);
    put_le(tags + 8, (unsigned)vlen, 4);
    memcpy(tags + 12, vendor, vlen);
    packet_in(&os, tags, (long)tlen, 0, 1, 0);
    while (ogg_stream_flush(&os, &og)) write_page(fd, &og);
    free(tags);
    const long max_bytes = (1277 * 6 + 2) * streams, needed = frames[i] + lookahead;
    unsigned char *packet = malloc((size_t)max_bytes);
    float *last = calloc((size_t)frame * (size_t)channels, sizeof(float));
    ogg_int64_t page_granule = 0;
    for (long n = 0, at = 0; at < needed; n++, at += frame) {
        const float *in = pcm[i] + at * channels;
        if (at + frame > frames[i]) {
            const long have = frames[i] > at ? frames[i] - at : 0;
            memset(last, 0, sizeof(float) * (size_t)frame * (size_t)channels);
            if (have > 0) memcpy(last, in, sizeof(float) * (size_t)have * (size_t)channels);
            in = last;
        }
        const int bytes = opus_multistream_encode_float(enc, in, frame, packet, (opus_int32)max_bytes);
        if (bytes < 0) die("encode", 0);
        const int eos = at + frame >= needed;
        const ogg_int64_t granule = eos ? lookahead * k + frames[i] * k : (n + 1) * frame * k;
        packet_in(&os, packet, bytes, granule, n + 2, eos);
        const int flush = eos || granule + frame * k - page_granule > 48000;
        while (flush ? ogg_stream_flush(&os, &og) : ogg_stream_pageout(&os, &og)) {
            write_page(fd, &og);
            page_granule = ogg_page_granulepos(&og);
        }
    }
    free(last);
    free(packet);
    ogg_stream_clear(&os);
    opus_multistream_encoder_destroy(enc);
}

static void encode(int i) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%d.opus", outdir, i);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) die(path, 0);
    if ((rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000) && channels <= 2) {
        encode_native(i, fd);
        if (close(fd) != 0) die(path, 0);
        return;
    }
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
