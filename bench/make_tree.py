#!/usr/bin/env python3
"""Builds an application-like folder of about MIB mebibytes from the machine's own programs and
libraries (/usr/bin, /usr/lib/x86_64-linux-gnu and the rest of /usr/lib, taken in turn): real
binaries that deflate to about 2:1, in many folders, with the libraries' links that stay in their
own folder, and modes as a bundle has them: programs 755, most files 644, some read-only (444) or
closed to others (750, 640), some folders closed to others (700, 750). The same machine gives the
same tree.

Usage: bench/make_tree.py DEST MIB
"""
import os
import shutil
import stat
import sys

ROOTS = ["/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/lib"]
MAX_FILE = 8 * 1024 * 1024  # files above this are rare in a bundle


def walk(root):
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        if folder == "/usr/lib" and "x86_64-linux-gnu" in dirs:
            dirs.remove("x86_64-linux-gnu")
        for name in sorted(files):
            yield os.path.join(folder, name)


def candidates():
    walks = [walk(root) for root in ROOTS]
    while walks:
        for each in list(walks):
            path = next(each, None)
            if path is None:
                walks.remove(each)
            else:
                yield path


def file_mode(index, mode):
    """The copy's mode: the program's own (755 or 644), now and then read-only or closed to others."""
    if index % 17 == 5:
        return 0o444
    if index % 23 == 7:
        return 0o750 if mode & 0o100 else 0o640
    return mode & 0o755


def main():
    dest, limit = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
    total = 0
    copied = 0
    for path in candidates():
        if total >= limit:
            break
        try:
            info = os.lstat(path)
            out = dest + path[len("/usr"):]
            if stat.S_ISLNK(info.st_mode):
                target = os.readlink(path)
                if target.startswith("/") or "/" in target:
                    continue
                os.makedirs(os.path.dirname(out), exist_ok=True)
                os.symlink(target, out)
            elif stat.S_ISREG(info.st_mode) and info.st_size <= MAX_FILE:
                with open(path, "rb") as source:
                    os.makedirs(os.path.dirname(out), exist_ok=True)
                    with open(out, "wb") as copy:
                        shutil.copyfileobj(source, copy, 1 << 20)
                os.chmod(out, file_mode(copied, info.st_mode))
                copied += 1
                total += info.st_size
        except OSError:
            continue
    # Folders last, so that a closed one does not stop the copies into it.
    folders = sorted(folder for folder, _, _ in os.walk(dest) if folder != dest)
    for index, folder in enumerate(folders):
        if index % 11 == 3:
            os.chmod(folder, 0o700 if index % 2 else 0o750)


if __name__ == "__main__":
    main()
