/* The limit for decoding packets: libopus's opus_decode_float over a list of
 * packets in a bare C loop, for bench/packets.py to measure tavro.Decoder
 * against.
 *
 *   packets_loop RATE CHANNELS FILE...
 *         one file after another; one line each: path seconds cpu_seconds frames
 *
 * FILE holds packets, each a 32-bit little-endian length and its bytes (as
 * bench/packets.py writes them from an Ogg file's pages); it is read into
 * memory first (not timed). The time covers opus_decoder_create, one
 * opus_decode_float per packet into one buffer of 120 ms reused, as
 * Decoder.decode(packet, out=...) does, and opus_decoder_destroy.
 *
 * Build: cc -O2 -o packets_loop packets_loop.c $(pkg-config --cflags --libs opus)
 */
#include <opus.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static unsigned char *read_all(const char *path, long *size) {
    FILE *f = fopen(path, "rb");
    unsigned char *data;
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    *size = ftell(f);
    fseek(f, 0, SEEK_SET);
    data = malloc(*size > 0 ? *size : 1);
    if (data == NULL || fread(data, 1, *size, f) != (size_t)*size) {
        free(data);
        fclose(f);
        return NULL;
    }
    fclose(f);
    return data;
}

int main(int argc, char **argv) {
    int rate, channels, i;
    if (argc < 4) {
        fprintf(stderr, "usage: packets_loop RATE CHANNELS FILE...\n");
        return 2;
    }
    rate = atoi(argv[1]);
    channels = atoi(argv[2]);
    for (i = 3; i < argc; i++) {
        long size = 0, at = 0;
        long long frames = 0;
        int err = 0;
        unsigned char *data = read_all(argv[i], &size);
        float *pcm = malloc(sizeof(float) * 5760 * channels);
        double t0, c0, t1, c1;
        OpusDecoder *dec;
        if (data == NULL || pcm == NULL) {
            fprintf(stderr, "packets_loop: cannot read %s\n", argv[i]);
            return 1;
        }
        t0 = now(CLOCK_MONOTONIC);
        c0 = now(CLOCK_THREAD_CPUTIME_ID);
        dec = opus_decoder_create(rate, channels, &err);
        if (err != OPUS_OK) return 1;
        while (at + 4 <= size) {
            const uint32_t len = data[at] | data[at + 1] << 8 | data[at + 2] << 16 | (uint32_t)data[at + 3] << 24;
            const int n = opus_decode_float(dec, data + at + 4, (opus_int32)len, pcm, 5760 * rate / 48000, 0);
            if (n < 0) {
                fprintf(stderr, "packets_loop: %s\n", opus_strerror(n));
                return 1;
            }
            frames += n;
            at += 4 + (long)len;
        }
        opus_decoder_destroy(dec);
        t1 = now(CLOCK_MONOTONIC);
        c1 = now(CLOCK_THREAD_CPUTIME_ID);
        printf("%s %.6f %.6f %lld\n", argv[i], t1 - t0, c1 - c0, frames);
        free(pcm);
        free(data);
    }
    return 0;
}
