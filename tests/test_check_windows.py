"""The release check's proof that a build embeds the Linux build's token and key
(tools/release/check_windows.py): every piece of the constant table that gen_constants.py makes
for the release, found verbatim, in any order; one byte changed is not the same table."""

import sys

import pytest

import support

CHECK = support.tool("release/check_windows")
# What a linker might put between the pieces.
FILLER = bytes(range(256)) * 4


def image_of(source, module):
    """(bytes that hold the module's constant table, the release they are for): the installed
    library of this interpreter, or the generator's pieces of 3.`source` in reverse order."""
    if source == "installed":
        return support.library(module).read_bytes(), sys.version_info[1]
    return FILLER.join(reversed(CHECK.constant_pieces(module, int(source)))), int(source)


@pytest.mark.parametrize("changed", [False, True], ids=["as built", "one byte changed"])
@pytest.mark.parametrize("source", ["11", "12", "installed"],
                         ids=["verbatim (3.11)", "stored zlib stream (3.12)", "installed library"])
@pytest.mark.parametrize("module, what", [("sealedset", "token"), ("unsealer", "key")])
def test_the_constant_table_is_found_whole_or_not_at_all(module, what, source, changed):
    image, minor = image_of(source, module)
    if changed:
        # Wherever the image holds these bytes: an unstripped or instrumented build (the
        # sanitizers') may hold a constant more than once.
        secret = support.TOKEN.read_bytes()[500_000:500_016] if module == "sealedset" else support.KEY
        half = len(secret) // 2
        assert secret in image
        image = image.replace(secret, secret[:half] + bytes([secret[half] ^ 1]) + secret[half + 1:])
    problems = CHECK.embedding_problems(image, module, minor)
    if not changed:
        assert problems == []
    else:
        (problem,) = problems
        assert problem.startswith(f"does not embed the {what} of the Linux build: 1 of the ")
