"""Certificates for the HTTPS tests, made with the openssl command line in a directory of the test's.

A CA, a server certificate for localhost and 127.0.0.1 signed by it, a client certificate of the
same CA, and a client certificate of another CA. Keys are mode 0600 (the daemon's secret-file
rules).
"""

import os
import subprocess


def _run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def _key(path):
    _run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", path)
    os.chmod(path, 0o600)


def make_ca(directory, name):
    key = os.path.join(directory, name + "-ca.key")
    cert = os.path.join(directory, name + "-ca.pem")
    _key(key)
    _run("req", "-x509", "-new", "-key", key, "-out", cert, "-days", "30", "-subj", "/CN=" + name)
    return cert, key


def make_signed(directory, name, ca, server=False):
    """A key and a certificate signed by CA (cert, key); for a server, with its names."""
    key = os.path.join(directory, name + ".key")
    csr = os.path.join(directory, name + ".csr")
    cert = os.path.join(directory, name + ".pem")
    ext = os.path.join(directory, name + ".ext")
    _key(key)
    _run("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + name)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n" if server
                else "extendedKeyUsage=clientAuth\n")
    _run("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial", "-out",
         cert, "-days", "30", "-extfile", ext)
    return cert, key


class TlsFiles:
    """Everything the tests use, in DIRECTORY."""

    def __init__(self, directory):
        self.dir = directory
        self.ca = make_ca(directory, "rack")
        self.other_ca = make_ca(directory, "other")
        self.server = make_signed(directory, "server", self.ca, server=True)
        self.client = make_signed(directory, "client", self.ca)
        self.stranger = make_signed(directory, "stranger", self.other_ca)
        self.token = os.path.join(directory, "token")
        with open(self.token, "w") as f:
            f.write("s3cret-token\n")
        os.chmod(self.token, 0o600)

    def registry(self, trusted="10.255.255.0/24"):
        """<registry> with HTTPS on, the CA's client certificates trusted, and loopback not a
        trusted network (127.0.0.1 stands for a client elsewhere)."""
        return ('<registry listen="127.0.0.1" trusted="%s" token-file="%s" tls-cert="%s" '
                'tls-key="%s" tls-ca="%s"/>' % (trusted, self.token, self.server[0],
                                                 self.server[1], self.ca[0]))
