#!/usr/bin/python3
"""Signs the sample product with a self-signed test certificate and makes the
broken copies the signer-check tests need.

usage: sign.py <SampleApp.exe> <output folder>
"""
import os
import shutil
import struct
import subprocess
import sys
import zipfile

SUBJECT = "Marquellon Corporation"

# Installed beside the product: its document type, URL protocol and the
# registry path of its command-line hand-off.
ASSOCIATIONS = """<?xml version="1.0" encoding="UTF-8"?>
<FileAssociations>
  <RegApp ExeName="SampleApp.exe" AppName="Velmora Sample" RegPath="Software\\Velmora\\SampleProduct">
    <Association FileExt=".velmsample" ShortDesc="VelmoraSample.Document" Switch="/open:" Parameter="&quot;%1&quot;" IconIndex="0"/>
    <Protocol Protocol="velmsample" Switch="/url:" Parameter="&quot;%1&quot;" IconIndex="0"/>
  </RegApp>
</FileAssociations>
"""


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_cert(folder, common_name):
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    if not (os.path.exists(key) and os.path.exists(cert)):
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
            "-subj", "/CN=%s/O=%s" % (common_name, common_name), "-keyout", key, "-out", cert)
    return key, cert


def sign(source, target, key, cert):
    if os.path.exists(target):
        os.remove(target)
    run("osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-n", "Velmora Sample Product",
        "-in", source, "-out", target)


def security_directory(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 4 + 20
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    entry = directories + 4 * 8
    return entry, struct.unpack_from("<II", data, entry)


def two_certificates(source, target):
    data = bytearray(open(source, "rb").read())
    entry, (offset, size) = security_directory(data)
    length = struct.unpack_from("<I", data, offset)[0]
    first = bytes(data[offset:offset + length])
    padded = first + b"\0" * ((8 - len(first) % 8) % 8)
    del data[offset + size:]
    data += padded
    struct.pack_into("<II", data, entry, offset, size + len(padded))
    open(target, "wb").write(data)


def tampered(source, target):
    data = bytearray(open(source, "rb").read())
    marker = b"VELMORA-SAMPLE-PRODUCT-MARKER"
    at = data.find(marker)
    if at < 0:
        raise SystemExit("marker not found in " + source)
    data[at] = ord("X")
    open(target, "wb").write(data)


def main():
    exe, out = sys.argv[1], sys.argv[2]
    keys = os.path.join(out, "keys")
    for folder in (keys, os.path.join(keys, "lower"), os.path.join(out, "signed"), os.path.join(out, "variants")):
        os.makedirs(folder, exist_ok=True)
    key, cert = make_cert(keys, SUBJECT)
    lower_key, lower_cert = make_cert(os.path.join(keys, "lower"), SUBJECT.lower())

    signed = os.path.join(out, "signed", "SampleApp.exe")
    sign(exe, signed, key, cert)
    sign(exe, os.path.join(out, "variants", "lowercase.exe"), lower_key, lower_cert)
    two_certificates(signed, os.path.join(out, "variants", "twocerts.exe"))
    tampered(signed, os.path.join(out, "variants", "tampered.exe"))
    shutil.copyfile(exe, os.path.join(out, "variants", "unsigned.exe"))

    archive = os.path.join(out, "SampleApp.zip")
    with zipfile.ZipFile(archive + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
        z.write(signed, "SampleApp.exe")
        z.writestr("FileAssociations.xml", ASSOCIATIONS)
    os.replace(archive + ".tmp", archive)


if __name__ == "__main__":
    main()
