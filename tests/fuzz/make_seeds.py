#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/) from small real samples: the
answers the test server serves, archives like those the tests build, the frames the helper double
sends. Run again after changing a sample; entries that libFuzzer added and were kept stay."""
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


# ---- resources answer ----
def product(sku, version="2.1.0", **extra):
    item = {"product_sku": sku, "name": "Product " + sku, "permalink": "https://h/files/Setup.zip",
            "version": version, "resources_site_link": "https://h/site", "size": "1048576",
            "checksum": "0123456789abcdef0123456789abcdef"}
    item.update(extra)
    return item


components = [
    {"name": "Core", "permalink": "https://h/c/Core.zip", "checksum": "aa" * 16, "hash": "h1", "version": "1.0",
     "kind": "core", "size": "2048"},
    {"name": "Helper", "permalink": "https://h/c/Helper.zip", "checksum": "bb" * 16, "hash": "h2",
     "kind": "kxd", "size": "10"},
    {"name": "NoHash", "permalink": "https://h/c/x.zip", "checksum": "cc" * 16, "hash": "", "kind": "extra",
     "size": "5"},
]
answers = {
    "one": {"resources": [product("ABC")]},
    "by_id": {"resources": [product("OTHER", product_id="ABC")]},
    "two": {"resources": [product("ABC"), product("DEF", "3.0")]},
    "components": {"resources": [product("ABC", components=components)]},
    "links": {"resources": [product("ABC", links={"product_page": {"href": "pp"}, "faq_page": {"href": "faq"},
                                                   "buy": {"href": "buy"}, "product_resources": {"href": "r"}})]},
    "platform": {"resources": [product("ABC", platform_min_version="10.13", platform_max_version="14",
                                       platform_display_version="12")]},
    "notes": {"resources": [product("ABC", release_notes_html="<h1>New \u201cthings\u201d</h1><p>it\u2019s</p>")]},
    "params": {"resources": [product("ABC", params={"a": "1", "b": {"c": "2"}})]},
    "bad_size": {"resources": [product("ABC", size="not-a-number")]},
    "signed_size": {"resources": [product("ABC", size="-5")]},
    "component_signed_size": {"resources": [product("ABC", components=[dict(components[0], size="-1")])]},
    "bad_major": {"resources": [product("ABC", version="x.1")]},
    "big_major": {"resources": [product("ABC", version="99999999999.1")]},
    "no_version": {"resources": [{"product_sku": "ABC", "permalink": "p"}]},
    "unknown": {"resources": [product("XYZ")]},
    "empty": {"resources": []},
    "no_resources": {"other": 1},
}
for name, answer in answers.items():
    put("resources_answer", name + ".json", json.dumps(answer, ensure_ascii=False))
put("resources_answer", "deep.json", '{"resources":[' + "[" * 70 + "]" * 70 + "]}")
put("resources_answer", "strings.json", '{"resources":[{"product_sku":"A\\"[{","permalink":"p]}","version":"1.0",'
    '"resources_site_link":"s"}]}')
put("resources_answer", "not_utf8.json", b'{"resources":[{"product_sku":"ABC","permalink":"p","version":"1.0",'
    b'"resources_site_link":"s","release_notes_html":"\xff\xfe"}]}')
put("resources_answer", "truncated.json", '{"resources":[{"product_sku":"ABC","perma')

# ---- HTTP answers (first byte: bit 0 a range request from byte 100, bit 1 a body limit) ----
def http(mode, status, headers, body=b""):
    head = "HTTP/1.1 " + status + "\r\n" + "".join(k + ": " + v + "\r\n" for k, v in headers) + "\r\n"
    return bytes([mode]) + head.encode("latin-1") + body


body = b"PK\x03\x04 installer bytes " * 4
put("http_answer", "ok", http(0, "200 OK", [("Content-Length", str(len(body)))], body))
put("http_answer", "no_length", http(0, "200 OK", [("Connection", "close")], body))
put("http_answer", "chunked", http(0, "200 OK", [("Transfer-Encoding", "chunked")],
                                   b"10\r\n" + body[:16] + b"\r\n0\r\n\r\n"))
put("http_answer", "short", http(0, "200 OK", [("Content-Length", "500")], body))
put("http_answer", "chunked_cut", http(0, "200 OK", [("Transfer-Encoding", "chunked")],
                                       b"10\r\n" + body[:16] + b"\r\n10\r\n" + body[16:32] + b"\r\n"))
put("http_answer", "chunked_trailer", http(0, "200 OK", [("Transfer-Encoding", "chunked")],
                                           b"10;x=y\r\n" + body[:16] + b"\r\n0\r\nX-Sum: 1\r\n\r\n"))
put("http_answer", "negative_length", http(0, "200 OK", [("Content-Length", "-5")], body))
put("http_answer", "range_unasked", http(0, "206 Partial Content", [("Content-Length", "20"),
                                                                    ("Content-Range", "bytes 0-19/120")], body[:20]))
put("http_answer", "range_short", http(1, "206 Partial Content", [("Content-Length", "10"),
                                                                  ("Content-Range", "bytes 100-109/120")], body[:10]))
put("http_answer", "range", http(1, "206 Partial Content", [("Content-Length", "20"),
                                                            ("Content-Range", "bytes 100-119/120")], body[:20]))
put("http_answer", "range_star", http(1, "206 Partial Content", [("Content-Length", "20"),
                                                                 ("Content-Range", "bytes 100-119/*")], body[:20]))
put("http_answer", "range_other", http(1, "206 Partial Content", [("Content-Length", "20"),
                                                                  ("Content-Range", "bytes 0-19/120")], body[:20]))
put("http_answer", "whole_for_range", http(1, "200 OK", [("Content-Length", str(len(body)))], body))
put("http_answer", "unsatisfiable_done", http(1, "416 Range Not Satisfiable", [("Content-Range", "bytes */100"),
                                                                               ("Content-Length", "0")]))
put("http_answer", "unsatisfiable_bad", http(1, "416 Range Not Satisfiable", [("Content-Range", "bytes */x"),
                                                                              ("Content-Length", "0")]))
put("http_answer", "unsatisfiable_none", http(1, "416 Range Not Satisfiable", [("Content-Length", "0")]))
put("http_answer", "disposition", http(0, "200 OK", [("Content-Length", "4"),
                                                     ("Content-Disposition", 'attachment; filename="Setup 1.2.dmg"')],
                                       b"abcd"))
put("http_answer", "disposition_plain", http(0, "200 OK", [("Content-Length", "4"),
                                                           ("Content-Disposition", "attachment;filename=a.pkg")],
                                             b"abcd"))
put("http_answer", "disposition_nodot", http(0, "200 OK", [("Content-Length", "4"),
                                                           ("Content-Disposition", "inline; filename=\"noext\"")],
                                             b"abcd"))
put("http_answer", "disposition_unclosed", http(0, "200 OK", [("Content-Length", "4"),
                                                              ("Content-Disposition", 'filename="a.b; c')], b"abcd"))
put("http_answer", "redirect", http(0, "302 Found", [("Location", "http://elsewhere/"), ("Content-Length", "0")]))
put("http_answer", "not_found", http(0, "404 Not Found", [("Content-Length", "9")], b"not found"))
put("http_answer", "limited", http(2, "200 OK", [("Content-Length", "5000")], b"x" * 100))
put("http_answer", "limited_unknown", http(2, "200 OK", [], b"y" * 1200))
put("http_answer", "continue", bytes([0]) + b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
put("http_answer", "garbage", bytes([0]) + b"NOT HTTP AT ALL\r\n\r\n")
put("http_answer", "empty_length", http(0, "200 OK", [("Content-Length", "0")]))

# ---- address rules: permalink, SKUs, affinity, platform ----
addresses = [
    "https://h/files/Setup.zip\nABC\n\nmac",
    "https://user:secret@h/files/Setup.dmg\nABC;DEF\nstaging\nmacARM",
    "http://u%40x:p%3Aw@h:8080/a/b/Installer%20Name.pkg?x=1\nA B\nbeta\n",
    "https://h/files/\nABC\n\n",
    "https://h/files/..\nABC\n\n",
    "https://h/files/.\nABC\n\n",
    "https://h/a?b/c\nABC\n\n",
    "no-scheme@host/path/file.zip\nABC\n\n",
    "https://h/p@q/file.zip\nABC\n\n",
    "https://a@b@c/file.zip\nX\nY\nmac",
    "file.zip\n\n\n",
    "https://h/x\n;;\naffinity with blank\nmac",
    "https://h/%2e%2e\nABC\nnew\x01line\nmac",
    # A standard presigned link, and signed links just past the name's bound.
    "https://bucket.example/dl/Setup.zip?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE"
    "%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=3600"
    "&X-Amz-SignedHeaders=host&X-Amz-Signature=" + "e" * 64 + "\nABC\n\nmac",
    "https://h/f/Setup.zip?t=" + "k" * 236 + "\nABC\n\n",
    "https://h/f/" + "s" * 225 + "\u00e9.zip?t=" + "q" * 40 + "\nABC\n\n",
    # Passwords the URI parser does not take for ones.
    "https://u:pa/ss@h/f/Setup.zip\nABC\n\n",
    "//u:pw@h/f/Setup.zip?x=1\nABC\n\n",
]
for i, text in enumerate(addresses):
    put("address_rules", "address_%02d" % i, text)

# ---- ZIP archives, as the unpack tests build them ----
def zip_bytes(entries, compression=zipfile.ZIP_STORED):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", compression) as archive:
        for name, content, kind in entries:
            # a kind may carry a mode ("file:0750"), or "other" host attributes ("file:other")
            kind, _, mode = kind.partition(":")
            info = zipfile.ZipInfo(name)
            info.compress_type = compression
            info.create_system = 0 if mode == "other" else 3
            bits = int(mode, 8) if mode and mode != "other" else None
            if kind == "link":
                info.external_attr = (0o120777 << 16)
            elif kind == "dir":
                info.external_attr = ((0o040000 | (0o755 if bits is None else bits)) << 16) | 0x10
            else:
                info.external_attr = ((0o100000 | (0o644 if bits is None else bits)) << 16)
            if mode == "other":
                info.external_attr = 0x10 if kind == "dir" else 0
            archive.writestr(info, content)
    return data.getvalue()


archives = {
    "plain": [("Setup.pkg", b"package bytes", "file")],
    "folders": [("App/", b"", "dir"), ("App/Contents/", b"", "dir"), ("App/Contents/Info.plist", b"<plist/>", "file"),
                ("App/Contents/MacOS/run", b"#!/bin/sh\n", "file")],
    "link_inside": [("App/", b"", "dir"), ("App/real", b"x", "file"), ("App/link", b"real", "link")],
    "link_chain": [("a/", b"", "dir"), ("a/f", b"x", "file"), ("a/l1", b"f", "link"), ("a/l2", b"l1", "link")],
    "link_outside": [("escape", b"../../etc", "link")],
    "link_absolute": [("abs", b"/etc/passwd", "link")],
    "through_link": [("dir", b".", "link"), ("dir/file", b"x", "file")],
    "dotdot": [("../evil", b"x", "file")],
    "absolute": [("/tmp/evil", b"x", "file")],
    "backslash": [("a\\..\\..\\evil", b"x", "file")],
    "duplicate": [("same", b"1", "file"), ("same/", b"", "dir")],
    "confirm_name": [("Setup.zip.confirm", b"{}", "file")],
    "archive_name": [("Setup.zip", b"overwrite", "file")],
    "empty_name_dir": [("./", b"", "dir"), ("x", b"1", "file")],
    "many": [("f%02d" % i, bytes([i]) * i, "file") for i in range(12)],
    "modes": [("App/", b"", "dir:0700"), ("App/run", b"#!/bin/sh\n", "file:0755"), ("App/ro", b"r", "file:0444"),
              ("App/suid", b"s", "file:4755"), ("App/locked/", b"", "dir:0500"), ("App/locked/f", b"f", "file:0600"),
              ("plain/", b"", "dir:other"), ("plain/f", b"other host", "file:other")],
    "temporary_names": [("big", b"B" * 5000, "file"), (".unpacking-0", b"0", "file"), (".unpacking-0-0", b"00", "file"),
                        (".unpacking-0-1", b"c", "link"), (".unpacking-0-2/x", b"x", "file"), ("c", b"c", "file"),
                        (".unpacking-1-0/", b"", "dir")],
}
for name, entries in archives.items():
    put("unpack_plan", name + ".zip", zip_bytes(entries))
    put("unpack_write", name + ".zip", zip_bytes(entries))
deflated = zip_bytes([("Setup.pkg", b"A" * 3000, "file"), ("Docs/readme.txt", b"read me " * 40, "file")],
                     zipfile.ZIP_DEFLATED)
for target in ("unpack_plan", "unpack_write"):
    put(target, "deflated.zip", deflated)
    put(target, "truncated.zip", deflated[: len(deflated) // 2])
    bad_crc = bytearray(zip_bytes([("a.txt", b"hello", "file")]))
    bad_crc[14] ^= 0xFF  # local header CRC
    put(target, "bad_local_crc.zip", bytes(bad_crc))
    # the last of several entries fails its CRC, over names the target may hold already
    bad_last = bytearray(zip_bytes([("a/x", b"new x", "file:0755"), ("a/l", b"x", "link"), ("b", b"new b", "file"),
                                    ("z", b"last", "file")]))
    bad_last[bad_last.rfind(b"PK\x03\x04") + 14] ^= 0xFF
    put(target, "bad_crc_last.zip", bytes(bad_last))
    # a declared size smaller than the data, in the central directory only
    small = bytearray(zip_bytes([("a.txt", b"hello world", "file")]))
    central = small.rfind(b"PK\x01\x02")
    small[central + 24:central + 28] = struct.pack("<I", 4)
    put(target, "declared_small.zip", bytes(small))
    put(target, "empty.zip", zip_bytes([]))
    put(target, "not_zip.bin", b"PK\x05\x06" + b"\0" * 18)
# an archive written by the zip program, links stored as links, through a pipe (sizes after the data)
with tempfile.TemporaryDirectory() as folder:
    os.makedirs(os.path.join(folder, "Pkg"))
    with open(os.path.join(folder, "Pkg", "data.bin"), "wb") as out:
        out.write(b"payload " * 64)
    os.symlink("data.bin", os.path.join(folder, "Pkg", "alias"))
    try:
        # Through a pipe the zip program stores nothing (a link would be stored): the file alone.
        made = subprocess.run(["zip", "-q", "-", "Pkg/data.bin"], cwd=folder, check=True,
                              stdout=subprocess.PIPE).stdout
        for target in ("unpack_plan", "unpack_write"):
            put(target, "zip_tool_pipe.zip", made)
        subprocess.run(["zip", "-q", "-r", "-y", "-0", "tool.zip", "Pkg"], cwd=folder, check=True)
        with open(os.path.join(folder, "tool.zip"), "rb") as made_file:
            made = made_file.read()
        for target in ("unpack_plan", "unpack_write"):
            put(target, "zip_tool_stored.zip", made)
    except (OSError, subprocess.CalledProcessError) as error:
        print("zip program not used:", error, file=sys.stderr)

# ---- property lists ----
def plist(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0">\n<dict>\n' + body +
            '</dict>\n</plist>\n')


plists = {
    "bundle": "<key>CFBundleVersion</key><string>2.10.3</string>",
    "short": "<key>CFBundleShortVersionString</key><string>01.002.3</string>",
    "both": "<key>CFBundleShortVersionString</key><string>9.9.9</string><key>CFBundleVersion</key>"
            "<string>1.2.3.4.5</string>",
    "two_parts": "<key>CFBundleVersion</key><string>1.2</string>",
    "not_string": "<key>CFBundleVersion</key><integer>5</integer>",
    "signed": "<key>CFBundleVersion</key><string>-1.2.3</string>",
    "huge": "<key>CFBundleVersion</key><string>99999999999999999999999.1.2</string>",
    "blanks": "<key>CFBundleVersion</key><string> 1. 2.3x.4</string>",
    "nested": "<key>CFBundleName</key><string>App</string><key>Sub</key><dict><key>CFBundleVersion</key>"
              "<string>7.7.7</string></dict>",
    "key_last": "<key>CFBundleVersion</key>",
    "entities": "<key>CFBundle&#86;ersion</key><string>&#49;.2.3</string>",
    "helper": "<key>CFBundleIdentifier</key><string>com.Velmora.InstallHelper</string><key>CFBundleVersion</key>"
              "<string>1.0.4</string>",
}
for name, body in plists.items():
    put("plist", name + ".plist", plist(body))
put("plist", "no_dict.plist", '<?xml version="1.0"?><plist version="1.0"><array/></plist>')
put("plist", "broken.plist", '<?xml version="1.0"?><plist><dict><key>CFBundleVersion</key><string>1.2.3')
put("plist", "empty.plist", "")
# What XML readers refuse, and values in pieces.
odd_plists = {
    "cdata": "<key>CFBundleVersion</key><string><![CDATA[2.0.0]]></string>"
             "<key>CFBundleShortVersionString</key><string>1.0.0</string>",
    "comment": "<key>CFBundleVersion</key><string>2.0<!--b-->.1</string>",
    "key_comment": "<key>CFBundle<!-- x -->Version</key><string> <![CDATA[3]]>.1<?pi?>.4\r\n</string>",
    "mismatched": "<key>CFBundleVersion</key><string>2.0.0</strung>",
    "bare_ampersand": "<key>CFBundleVersion</key><string>2.0.0 & 3</string>",
    "reference_zero": "<key>CFBundleVersion</key><string>2.0.0&#0;</string>",
    "reference_surrogate": "<key>CFBundleVersion</key><string>2.0.0&#xD800;</string>",
    "reference_wrap": "<key>CFBundleVersion</key><string>2&#18446744073709551662;0.0</string>",
}
for name, body in odd_plists.items():
    put("plist", name + ".plist", plist(body))
put("plist", "invalid_utf8.plist", plist("<key>CFBundleVersion</key><string>2.0.0").encode() + b"\xff</string>")
put("plist", "nul_after_end.plist", plist("<key>CFBundleVersion</key><string>2.0.0</string>").encode() + b"\0<x>")
# Deep lists, expanded by the target past the input limit: "*N", head, open, close, tail.
deep_head = "<plist><dict><key>CFBundleVersion</key><string>2.0.0</string><key>x</key>"
for levels in (62, 63, 60000, 100000):
    put("plist", "deep_%d" % levels, "*%d\n%s\n<array>\n</array>\n</dict></plist>" % (levels, deep_head))
# Quotes and "=" belong to an element's name: they open no value that hides the tags behind them.
put("plist", "deep_quoted_names", "*150000\n%s\n<a\"b>\"\n\n</dict></plist>" % deep_head)
put("plist", "deep_equals_in_names", "*140000\n%s\n<a=\"b>\"\n\n</dict></plist>" % deep_head)

# ---- versions: a version line, then a rule path ----
versions = ["1.2\n<user>apps/App.app", "1.2.3.4\n<pf86>x/<pf64>y", "65535.65535.65535.65535\n<data>Velmora",
            "65536.1\n", "1\n", "1.2.3.4.5\n<unknown>/<user", "01.002.3\n<<user>>", " 1.2\n", "1.-2\n", "1..2\n",
            "a.b\n<data><data>", "0.0\n", "4294967296.1.1\n>", "1.2.3.\n<user>"]
for i, text in enumerate(versions):
    put("versions", "version_%02d" % i, text)

# ---- scanner definitions (HOME holds apps/App.app, apps/version.json and what is no file) ----
definitions = {
    "full": {
        "version": "3", "self": {"sku": "UPD", "name": "Updater"},
        "macros": {"withId": {"product_id": 77, "type": "plugin"}, "named": {"name": "From macro",
                                                                           "properties": {"root": "<user>apps"}}},
        "scanner": [
            {"sku": "ALPHA", "name": "Alpha", "properties": {"root": "<user>apps"},
             "rules_mac": [{"file": "<root>/App.app"}, {"json": "<root>/version.json"}],
             "rules": [{"file": "<root>/Missing.app"}],
             "uninstaller": "<user>apps/missing;<user>apps/Uninstall", "prefs_path": "<data>Velmora/<name>/<sku>.prefs"},
            {"product_id": 1234, "name": "Beta", "uninstaller_min_version": "<product_id>.<type>",
             "rules": [{"json": "<user>apps/version.json"}]},
            {"sku": "GAMMA", "macro": "withId", "name": "Gamma"},
            {"sku": "EPS", "macro": "named", "rules": [{"regkey": ["HKLM\\Software\\X", "Version"]}]},
        ]},
    "object_scanner": {"scanner": {"a": {"sku": "A", "name": "A", "rules": [{"file": "<user>apps/App.app"}]}}},
    "platform_strings": {"scanner": [{"sku": "P", "name": "P", "prefs_path": {"mac": "<user>apps/p", "win": "x"},
                                      "get_resources": "false", "macARM_patch_needed": True}]},
    "duplicate": {"scanner": [{"sku": "A", "name": "A"}, {"sku": "A", "name": "A again"}]},
    "unknown_macro": {"scanner": [{"sku": "A", "name": "A"}, {"sku": "B", "macro": "ghost"}]},
    "both_keys": {"scanner": [{"sku": "A", "product_id": 3, "name": "A"}]},
    "no_scanner": {"version": "2", "products": []},
    "bad_self": {"self": {"name": "x"}, "scanner": [{"sku": "A", "name": "A"}]},
    "regkey_three": {"scanner": [{"sku": "R", "name": "R", "rules": [{"regkey": ["K/N", "V", "T"]}, {"other": "x"}]}]},
    "outside": {"scanner": [{"sku": "O", "name": "O", "rules": [{"json": "/etc/hostname"}]}]},
    "no_files": {"scanner": [{"sku": "N", "name": "N", "rules": [
        {"json": "<user>apps/fifo.json"}, {"json": "<user>apps/folder.json"}, {"json": "<user>apps/zero.json"},
        {"json": "<user>apps/large.json"}, {"file": "<user>apps/Fifo.app"}, {"file": "<user>apps/Folder.app"},
        {"file": "<user>apps/Zero.app"}, {"json": "<user>apps/version.json"}]}]},
}
for name, definition in definitions.items():
    put("scanner_definition", name + ".json", json.dumps(definition))
put("scanner_definition", "regkey_not_utf8.json",
    b'{"scanner":[{"sku":"R","name":"R","rules":[{"regkey":["\xc3\x28","V"]}]}]}')
put("scanner_definition", "broken.json", '{ "scanner": [')

# ---- log configurations ----
logs = {
    "categories": "// a comment\n# another\n\n \t \nExtendedFilename 0\ndownload info\nweb error\ninstall debug\n",
    "output": "OutputFile app.log\nLogRotate 0\nExtendedFilename 1\nupdate_manager warning\n",
    "rotate": "LogRotate 3\nExtendedFilename 1\nOutputFile logs_run.log\n",
    "relative": "OutputFile sub/run.log\n",
    "release": "LogInRelease 1\nLogOutputColors 0\nweb notice\n",
    "debug_all": "DebugAllFlag 1\ndownload bogus\nweb error\n",
    "bad_numbers": "LogRotate 99999999999999999999\nDebugAllFlag x\nLogInRelease -1\n",
    "perf": "PERF_timing 1 2 3\nPERF_x y\nthree words here\nsingle\n",
    "crlf": "web error\r\ndownload info\r\n",
    "tabs": "web\terror\n\tdownload\tinfo\n",
}
for name, text in logs.items():
    put("log_configuration", name + ".conf", text)

# ---- XPC frames from the service (first byte: size of the pieces received) ----
def frame(text):
    if isinstance(text, str):
        text = text.encode("utf-8")
    return struct.pack("=I", len(text)) + text


xpc = {
    "reply": [b"source:InstallHelper\nmessage:ok"],
    "notif": [b"source:InstallHelper\nnotif:progress 50"],
    "notif_then_reply": [b"source:InstallHelper\nnotif:line one\nline two", b"source:InstallHelper\nmessage:ok"],
    "extra_keys": [b"source:svc\nstatus:1\nother:x:y\nmessage:multi\nline\n"],
    "empty_reply": [b"source:svc\n"],
    "no_source": [b"message:ok"],
    "stopped": [b"source:svc\nno colon line\nmessage:x"],
    "zero_length": [b"", b"source:svc\nmessage:after empty"],
}
for i, (name, frames) in enumerate(xpc.items()):
    put("xpc_codec", name, bytes([i * 7 % 64]) + b"".join(frame(f) for f in frames))
put("xpc_codec", "too_long", bytes([3]) + struct.pack("=I", (1 << 20) + 1) + b"source:x")
put("xpc_codec", "truncated", bytes([1]) + struct.pack("=I", 40) + b"source:svc\nmessage:")

# ---- socket frames from the service ----
sockets = {
    "reply": [b"source:InstallHelper\nmessage:ok"],
    "reply_flag": [b"source:InstallHelper\nreply:0\nmessage:ok"],
    "notif_then_reply": [b"source:notif\nnotif:\n\nline one\nline two\n", b"source:InstallHelper\nmessage:1.0.4"],
    "zero_then_reply": [b"", b"source:svc\nmessage:ok"],
    "bad_reply_flag": [b"source:svc\nreply:2\nmessage:ok"],
    "no_source": [b"sourc:svc\nmessage:ok"],
    "other_key": [b"source:svc\nstatus:ok"],
    "notif_only": [b"source:svc\nnotif:a"],
}
for name, frames in sockets.items():
    put("socket_frames", name, b"".join(frame(f) for f in frames))
put("socket_frames", "truncated", struct.pack("=I", 40) + b"source:svc\nmessage:")
put("socket_frames", "too_long", struct.pack("=I", 16 * 1024 * 1024 + 1) + b"source:svc")
put("socket_frames", "half_header", b"\x05\x00")
