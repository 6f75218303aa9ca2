"""What a Windows x64 build of the modules may import and must be marked with, read from its PE
headers: by check_windows.py for the release files, and by the library tests for the modules the
suite runs on under Windows."""

import re

# The Universal CRT, which python.org's CPython links: its DLL and its API sets.
C_RUNTIME = re.compile(r"^(ucrtbase|api-ms-win-crt-[a-z0-9-]+-l\d+-\d+-\d+)\.dll$")
# Those of the Universal CRT and KERNEL32 that open, create, rename or delete a file. Not fwrite
# or vfprintf: MinGW-w64's start-up code reports its own failures on stderr with them, and with
# nothing to open a file they write nowhere else.
FILE_OPENERS = {
    "fopen", "_wfopen", "fopen_s", "_wfopen_s", "_fsopen", "_wfsopen", "freopen", "_wfreopen",
    "_open", "_wopen", "_sopen", "_wsopen", "_sopen_s", "_wsopen_s", "_creat", "_wcreat",
    "tmpfile", "tmpfile_s", "_mktemp", "_wmktemp", "rename", "_wrename", "remove", "_wremove",
    "_unlink", "_wunlink", "CreateFileA", "CreateFileW", "CreateFile2", "OpenFile",
    "DeleteFileA", "DeleteFileW", "MoveFileA", "MoveFileW", "MoveFileExA", "MoveFileExW",
    "CopyFileA", "CopyFileW", "ReplaceFileA", "ReplaceFileW", "WriteFile", "WriteFileEx",
}
# The DLL characteristics: address-space randomisation, 64-bit, and data that cannot be run.
HARDENING = {
    "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE": 0x0040,
    "IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA": 0x0020,
    "IMAGE_DLLCHARACTERISTICS_NX_COMPAT": 0x0100,
}
