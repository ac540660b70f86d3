#!/usr/bin/env python3
"""Builds an application-like folder of about MIB mebibytes from the machine's own programs and
libraries (/usr/bin, /usr/lib/x86_64-linux-gnu and the rest of /usr/lib, taken in turn): real
binaries that deflate to about 2:1, in many folders, with the libraries' links that stay in their
own folder. The same machine gives the same tree.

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


def main():
    dest, limit = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
    total = 0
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
                os.chmod(out, info.st_mode & 0o755)
                total += info.st_size
        except OSError:
            continue


if __name__ == "__main__":
    main()
