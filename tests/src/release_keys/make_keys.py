#!/usr/bin/env python3
"""Makes the two test signing keys of a build's release-key test, fresh for
each build folder and kept only there. Prints, for CMake, the
update key setting, the announcement key, and the two private seeds in hex:
four fields separated by ';'.

make_keys.py FOLDER
"""
import base64
import os
import subprocess
import sys


def pair(path):
    if not os.path.exists(path):  # kept for the build folder's life: a configure does not rebuild the test
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-outform", "DER", "-out", path], check=True)
        os.chmod(path, 0o600)
    private = open(path, "rb").read()[-32:]
    public = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", path, "-pubout", "-outform", "DER"],
                            check=True, capture_output=True).stdout[-32:]
    return private, public


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    up_private, up_public = pair(os.path.join(folder, "update-key.der"))
    an_private, an_public = pair(os.path.join(folder, "announce-key.der"))
    # The updater's two-line key file, with the key id the test signs with.
    key_file = "untrusted comment: release key\n" + base64.b64encode(b"Ed" + b"k" * 8 + up_public).decode() + "\n"
    print(";".join([base64.b64encode(key_file.encode()).decode(), base64.b64encode(an_public).decode(),
                    up_private.hex(), an_private.hex()]))


if __name__ == "__main__":
    main()
