#!/usr/bin/python3
"""Builds the server tree that the launcher library downloads from.

usage: make-server-tree.py --out DIR --sample-zip ZIP --library DLL [options]

DIR is the folder that the launcher's server URL names (for an http server:
the folder served at <http://host:port>/<launcher path>). It receives:

  apps/<ProductCode>.cnf                   names the install folder below apps/
  apps/<InstallFolder>/Install.cnf         version, zip name, executable, profile
  apps/<InstallFolder>/<zip name>          the product: the files of the sample
                                           zip (signed executable and
                                           FileAssociations.xml) and version.txt
  apps/<profile name>                      the connection profile
  autoUpdate/Install.cnf                   the library's own version and zip name
  autoUpdate/<library zip>                 Launcher.dll, zipped

Every file is written to a temporary name first and then renamed, so that a
server running over the tree never hands out half a file. The zips carry fixed
time stamps: the same arguments give the same bytes.
"""
import argparse
import os
import zipfile

FIXED_TIME = (2026, 1, 1, 12, 0, 0)


def write_atomic(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def ini(section, pairs):
    lines = ["[%s]" % section] + ["%s=%s" % (k, v) for k, v in pairs]
    return ("\r\n".join(lines) + "\r\n").encode("latin-1")


def make_zip(path, members):
    """members: list of (name, bytes), stored deflated with a fixed time."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
    os.replace(tmp, path)


def split_version(text, parts):
    values = text.split(".")
    if len(values) != parts or not all(v.strip() for v in values):
        raise SystemExit("version %r: expected %d parts separated by dots" % (text, parts))
    return values


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--out", required=True, help="folder named by the server URL")
    p.add_argument("--sample-zip", required=True, help="zip with the signed product and its FileAssociations.xml")
    p.add_argument("--library", required=True, help="Launcher.dll to offer under autoUpdate/")
    p.add_argument("--product-code", default="VelmoraSample")
    p.add_argument("--version", default="1.0.1", help="Major.Minor.BuildNo offered for the product")
    p.add_argument("--library-version", default="3.2", help="Major.Minor offered for the library")
    p.add_argument("--install-folder", default="SampleProduct")
    p.add_argument("--zip-name", default="SampleProduct.zip")
    p.add_argument("--exe-name", default="SampleApp.exe")
    p.add_argument("--profile-name", default="DemoConnection.ini")
    p.add_argument("--library-zip-name", default="Launcher.zip")
    p.add_argument("--confirm-before-update", action="store_true",
                   help="ask the host before an update replaces an installed version")
    p.add_argument("--mandatory", action="store_true", help="mark the update as mandatory")
    a = p.parse_args()

    major, minor, build = split_version(a.version, 3)
    lib_major, lib_minor = split_version(a.library_version, 2)
    apps = os.path.join(a.out, "apps")
    install = os.path.join(apps, *a.install_folder.replace("\\", "/").split("/"))

    # The master file names the install folder; Install.cnf carries the rest.
    write_atomic(os.path.join(apps, a.product_code + ".cnf"), ini("Configuration", [
        ("InstallFolder", a.install_folder),
        ("ServerName", "Velmora demo server"),
    ]))
    write_atomic(os.path.join(install, "Install.cnf"), ini("Configuration", [
        ("ApplicationInstallationZipFileName", a.zip_name),
        ("MajorVersion", major),
        ("MinorVersion", minor),
        ("BuildNo", build),
        ("Description", "Velmora sample product %s" % a.version),
        ("UpdateMandatory", "1" if a.mandatory else "0"),
        ("ConfirmBeforeUpdate", "1" if a.confirm_before_update else "0"),
        ("ConnectionProfileFileName", a.profile_name),
        ("ExeNameWithExtension", a.exe_name),
        ("ConfirmationMessage", "A new version of the sample product is available."),
    ]))

    # The product zip: what the sample zip holds, plus the version it is.
    members = []
    with zipfile.ZipFile(a.sample_zip) as z:
        names = z.namelist()
        for required in (a.exe_name, "FileAssociations.xml"):
            if required not in names:
                raise SystemExit("%s does not hold %s" % (a.sample_zip, required))
        for name in names:
            members.append((name, z.read(name)))
    members.append(("version.txt", ("%s\r\n" % a.version).encode("ascii")))
    make_zip(os.path.join(install, a.zip_name), members)

    write_atomic(os.path.join(apps, a.profile_name), ini("Connection", [
        ("Name", "Velmora demo"),
        ("Server", "127.0.0.1"),
        ("Database", "sample"),
    ]))

    # The library's own update.
    auto = os.path.join(a.out, "autoUpdate")
    write_atomic(os.path.join(auto, "Install.cnf"), ini("Configuration", [
        ("AppLauncherInstallationZipFileName", a.library_zip_name),
        ("AppLauncherMajorVersion", lib_major),
        ("AppLauncherMinorVersion", lib_minor),
    ]))
    with open(a.library, "rb") as f:
        make_zip(os.path.join(auto, a.library_zip_name), [("Launcher.dll", f.read())])


if __name__ == "__main__":
    main()
