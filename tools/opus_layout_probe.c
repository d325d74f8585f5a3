/* The private layouts of libopus's decoder, read from the tree it was built
 * from: compiled (to assembly only, never run, so that a cross build can read
 * it too) once for each of the three files that define them, inside that
 * build, with its config.h. Each TAVRO_FIELD line of the assembly names a
 * constant; tools/devtool/opus.py (write_layout) writes them into
 * tavro_opus_layout.h (native/core/tavro/decode/opus_state.hpp reads it).
 *
 *   PART 1: OpusDecoder (src/opus_decoder.c)
 *   PART 2: silk_decoder (silk/dec_API.c) and its channel states
 *   PART 3: the CELT decoder (celt/celt_decoder.c) and its mode
 */
#include <stddef.h>

#define TAVRO_FIELD(name, value) __asm__ volatile("\n.ascii \"->TAVRO " #name " %c0\"" : : "i"((long)(value)))

#if PART == 1
#include "../src/opus_decoder.c"
void tavro_probe(void) {
    TAVRO_FIELD(OPUS_SIZEOF, sizeof(OpusDecoder));
    TAVRO_FIELD(OPUS_CELT_OFFSET, offsetof(OpusDecoder, celt_dec_offset));
    TAVRO_FIELD(OPUS_SILK_OFFSET, offsetof(OpusDecoder, silk_dec_offset));
    TAVRO_FIELD(OPUS_CHANNELS, offsetof(OpusDecoder, channels));
    TAVRO_FIELD(OPUS_PREV_MODE, offsetof(OpusDecoder, prev_mode));
    TAVRO_FIELD(OPUS_DECCONTROL, offsetof(OpusDecoder, DecControl));
    TAVRO_FIELD(OPUS_DECCONTROL_SIZE, sizeof(((OpusDecoder*)0)->DecControl));
    TAVRO_FIELD(OPUS_RANGE_FINAL, offsetof(OpusDecoder, rangeFinal));
    /* What align() in src/opus_private.h rounds the parts up to. */
    struct tavro_align { char c; union { void* p; opus_int32 i; opus_val32 v; } u; };
    TAVRO_FIELD(OPUS_ALIGN, offsetof(struct tavro_align, u));
    TAVRO_FIELD(MODE_SILK_ONLY, MODE_SILK_ONLY);
    TAVRO_FIELD(MODE_CELT_ONLY, MODE_CELT_ONLY);
}
#elif PART == 2
#include "../silk/dec_API.c"
void tavro_probe(void) {
    TAVRO_FIELD(SILK_SIZEOF, sizeof(silk_decoder));
    TAVRO_FIELD(SILK_CHANNEL_STATE, offsetof(silk_decoder, channel_state));
    TAVRO_FIELD(SILK_CHANNELS, DECODER_NUM_CHANNELS);
    TAVRO_FIELD(SILK_STATE_SIZEOF, sizeof(silk_decoder_state));
    TAVRO_FIELD(SILK_CNG, offsetof(silk_decoder_state, sCNG));
    TAVRO_FIELD(SILK_CNG_SIZEOF, sizeof(silk_CNG_struct));
    TAVRO_FIELD(SILK_CNG_RAND_SEED, offsetof(silk_CNG_struct, rand_seed));
    TAVRO_FIELD(SILK_PLC, offsetof(silk_decoder_state, sPLC));
    TAVRO_FIELD(SILK_PLC_SIZEOF, sizeof(silk_PLC_struct));
    TAVRO_FIELD(SILK_PLC_PITCHL, offsetof(silk_PLC_struct, pitchL_Q8));
    TAVRO_FIELD(SILK_PLC_PITCHL_SIZE, sizeof(((silk_PLC_struct*)0)->pitchL_Q8));
    TAVRO_FIELD(SILK_PLC_LTPCOEF, offsetof(silk_PLC_struct, LTPCoef_Q14));
    TAVRO_FIELD(SILK_PLC_LTPCOEF_SIZE, sizeof(((silk_PLC_struct*)0)->LTPCoef_Q14));
    TAVRO_FIELD(SILK_PLC_PREVLPC, offsetof(silk_PLC_struct, prevLPC_Q12));
    TAVRO_FIELD(SILK_PLC_PREVLPC_SIZE, sizeof(((silk_PLC_struct*)0)->prevLPC_Q12));
    TAVRO_FIELD(SILK_PLC_LAST_LOST, offsetof(silk_PLC_struct, last_frame_lost));
    TAVRO_FIELD(SILK_PLC_LAST_LOST_SIZE, sizeof(((silk_PLC_struct*)0)->last_frame_lost));
    TAVRO_FIELD(SILK_PLC_RAND_SEED, offsetof(silk_PLC_struct, rand_seed));
    TAVRO_FIELD(SILK_PLC_RAND_SEED_SIZE, sizeof(((silk_PLC_struct*)0)->rand_seed));
    TAVRO_FIELD(SILK_PLC_RANDSCALE, offsetof(silk_PLC_struct, randScale_Q14));
    TAVRO_FIELD(SILK_PLC_RANDSCALE_SIZE, sizeof(((silk_PLC_struct*)0)->randScale_Q14));
    TAVRO_FIELD(SILK_PLC_CONC_ENERGY, offsetof(silk_PLC_struct, conc_energy));
    TAVRO_FIELD(SILK_PLC_CONC_ENERGY_SIZE, sizeof(((silk_PLC_struct*)0)->conc_energy));
    TAVRO_FIELD(SILK_PLC_CONC_SHIFT, offsetof(silk_PLC_struct, conc_energy_shift));
    TAVRO_FIELD(SILK_PLC_CONC_SHIFT_SIZE, sizeof(((silk_PLC_struct*)0)->conc_energy_shift));
    TAVRO_FIELD(SILK_PLC_LTP_SCALE, offsetof(silk_PLC_struct, prevLTP_scale_Q14));
    TAVRO_FIELD(SILK_PLC_LTP_SCALE_SIZE, sizeof(((silk_PLC_struct*)0)->prevLTP_scale_Q14));
    TAVRO_FIELD(SILK_PLC_PREVGAIN, offsetof(silk_PLC_struct, prevGain_Q16));
    TAVRO_FIELD(SILK_PLC_PREVGAIN_SIZE, sizeof(((silk_PLC_struct*)0)->prevGain_Q16));
}
#elif PART == 3
#include "../celt/celt_decoder.c"
void tavro_probe(void) {
    TAVRO_FIELD(CELT_SIZEOF, sizeof(CELTDecoder));
    TAVRO_FIELD(CELT_MODE, offsetof(CELTDecoder, mode));
    TAVRO_FIELD(CELT_OVERLAP, offsetof(CELTDecoder, overlap));
    TAVRO_FIELD(CELT_CHANNELS, offsetof(CELTDecoder, channels));
    TAVRO_FIELD(CELT_RNG, offsetof(CELTDecoder, rng));
    TAVRO_FIELD(CELT_LAST_PITCH, offsetof(CELTDecoder, last_pitch_index));
    TAVRO_FIELD(CELT_LAST_PITCH_SIZE, sizeof(((CELTDecoder*)0)->last_pitch_index));
    TAVRO_FIELD(CELT_DECODE_MEM, offsetof(CELTDecoder, _decode_mem));
    TAVRO_FIELD(CELT_SIG_SIZE, sizeof(celt_sig));
    TAVRO_FIELD(CELT_VAL16_SIZE, sizeof(opus_val16));
    TAVRO_FIELD(CELT_DECODE_BUFFER, DECODE_BUFFER_SIZE);
    TAVRO_FIELD(CELT_LPC_ORDER, CELT_LPC_ORDER);
    TAVRO_FIELD(CELT_MODE_NBEBANDS, offsetof(OpusCustomMode, nbEBands));
}
#endif
