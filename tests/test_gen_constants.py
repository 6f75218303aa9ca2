"""The constant tables as tools/build/gen_constants.py writes them: within every compiler's
limits, whatever the size of the data, and holding exactly the data."""

import re
import zlib

import pytest

import support

GEN = support.tool("build/gen_constants")
# MSVC takes no string literal over 65,535 bytes, its null counted; the C++ standard has
# compilers accept 65,536 characters, past which Clang warns.
LONGEST_LITERAL = 65_535
ARRAY = re.compile(r'constexpr char (\w+)\[(\d+)\] =[^\n]*\n((?:\s*"(?:[^"\\]|\\.)*")+);')


def characters(literal):
    """The bytes of a literal's pieces as the generator writes them: printable ASCII and
    three-digit octal escapes."""
    text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literal)).encode("ascii")
    return re.sub(rb"\\([0-7]{3})", lambda escape: bytes([int(escape[1], 8)]), text)


@pytest.mark.parametrize("compressed", [False, True], ids=["verbatim", "zlib stream"])
def test_every_literal_fits_every_compiler_and_the_pieces_make_the_data(compressed):
    token = support.TOKEN.read_bytes()
    entries = [("name", "interned", b"data"), ("token", "bytes", token)]
    source = "\n".join(GEN.compressed_table(entries, "ns", 0) if compressed
                       else GEN.verbatim_table(entries, "ns"))
    pieces = {}
    for name, size, literal in ARRAY.findall(source):
        pieces[name] = characters(literal)
        assert len(pieces[name]) + 1 == int(size) <= LONGEST_LITERAL, name
    assert len(pieces) > 2
    assert dict(re.findall(r"\{(\w+), (\d+)\}", source)) == {n: str(len(p)) for n, p in pieces.items()}
    joined = b"".join(pieces.values())
    assert (zlib.decompress(joined) if compressed else joined) == b"data" + token
