"""opusfile's error codes and the sentence each gets at the end of a message,
typed here once for every test (make_fixtures.py also writes them to
opusfile_sentences.tsv beside the streams for the C++ tests).

These are the texts callers match on; the core's table (errors.hpp) must give
exactly these.
"""

CODES = {
    "OP_FALSE": -1,
    "OP_EOF": -2,
    "OP_HOLE": -3,
    "OP_EREAD": -128,
    "OP_EFAULT": -129,
    "OP_EIMPL": -130,
    "OP_EINVAL": -131,
    "OP_ENOTFORMAT": -132,
    "OP_EBADHEADER": -133,
    "OP_EVERSION": -134,
    "OP_ENOTAUDIO": -135,
    "OP_EBADPACKET": -136,
    "OP_EBADLINK": -137,
    "OP_ENOSEEK": -138,
    "OP_EBADTIMESTAMP": -139,
}

FALSE = "A request did not succeed."
HOLE = "There was a hole in the page sequence numbers (e.g., a page was corrupt or missing)."
# OP_EFAULT shares it: see errors.hpp.
EREAD = EFAULT = "An underlying read, seek, or tell operation failed when it should have succeeded."
EIMPL = "The stream used a feature that is not implemented, such as an unsupported channel family."
EINVAL = "One or more parameters to a function were invalid."
ENOTFORMAT = ("A purported Ogg Opus stream did not begin with an Ogg page, a purported header packet did not "
              "start with one of the required strings, 'OpusHead' or 'OpusTags', or a link in a chained file "
              "was encountered that did not contain any logical Opus streams.")
EBADHEADER = ("A required header packet was not properly formatted, contained illegal values, or was missing "
              "altogether.")
EVERSION = "The ID header contained an unrecognized version number."
EBADPACKET = ("An audio packet failed to decode properly. This is usually caused by a multistream Ogg packet "
              "where the durations of the individual Opus packets contained in it are not all the same.")
EBADLINK = ("We failed to find data we had seen before, or the bitstream structure was sufficiently malformed "
            "that seeking to the target destination was impossible")
ENOSEEK = "An operation that requires seeking was requested on an unseekable stream."
EBADTIMESTAMP = "The first or last granule position of a link failed basic validity checks."

# code -> sentence, for the codes that have one (OP_EOF and OP_ENOTAUDIO have none)
BY_CODE = {
    -1: FALSE, -3: HOLE, -128: EREAD, -129: EFAULT, -130: EIMPL, -131: EINVAL, -132: ENOTFORMAT,
    -133: EBADHEADER, -134: EVERSION, -136: EBADPACKET, -137: EBADLINK, -138: ENOSEEK, -139: EBADTIMESTAMP,
}
ALL = sorted(set(BY_CODE.values()))

# What the contract module raises for a stream that opens but holds no sample.
EMPTY_STREAM = "Cannot create the sample array from a null pointer"


def could_not_open(source, sentence):
    return f"Could not open {source}: {sentence}"


def decoding_failed(source, sentence):
    return f"Got error during decoding of {source}: {sentence}"


def tsv():
    """code<TAB>sentence lines, for readers without Python."""
    return "".join(f"{code}\t{text}\n" for code, text in sorted(BY_CODE.items()))
