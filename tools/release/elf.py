"""What the dynamic linker reads of an ELF file, by pyelftools: the library tests hold our Linux
builds to it, and macho.py takes a Linux interpreter's exports from it. Pure Python, so that it
runs wherever the suite does (under emulation too) with no binutils on the path."""

from elftools.elf.constants import P_FLAGS
from elftools.elf.elffile import ELFFile
from elftools.elf.enums import ENUM_DT_FLAGS, ENUM_DT_FLAGS_1


class Elf:
    """An ELF file's machine (EM_X86_64), its dynamic symbols defined and undefined (without
    their versions), the libraries it needs, whether it has a RELRO segment and is bound at load
    (BIND_NOW), and its stack's permissions as readelf writes them ("RW"; None: no GNU_STACK)."""

    def __init__(self, path):
        with open(path, "rb") as file:
            elf = ELFFile(file)
            self.machine = elf["e_machine"]
            segments = {segment["p_type"]: segment["p_flags"] for segment in elf.iter_segments()}
            (dynamic,) = elf.iter_sections("SHT_DYNAMIC")
            tags = list(dynamic.iter_tags())
            (symbols,) = elf.iter_sections("SHT_DYNSYM")
            symbols = [(s.name, s["st_shndx"] != "SHN_UNDEF") for s in symbols.iter_symbols() if s.name]
        self.defined = sorted(name for name, defined in symbols if defined)
        self.undefined = sorted(name for name, defined in symbols if not defined)
        self.needed = sorted(tag.needed for tag in tags if tag.entry.d_tag == "DT_NEEDED")
        flags = {tag.entry.d_tag: tag.entry.d_val for tag in tags if tag.entry.d_tag in ("DT_FLAGS", "DT_FLAGS_1")}
        self.bind_now = bool(flags.get("DT_FLAGS", 0) & ENUM_DT_FLAGS["DF_BIND_NOW"]
                             or flags.get("DT_FLAGS_1", 0) & ENUM_DT_FLAGS_1["DF_1_NOW"])
        self.relro = "PT_GNU_RELRO" in segments
        stack = segments.get("PT_GNU_STACK")
        self.stack = None if stack is None else "".join(
            letter for letter, bit in (("R", P_FLAGS.PF_R), ("W", P_FLAGS.PF_W), ("E", P_FLAGS.PF_X)) if stack & bit)
