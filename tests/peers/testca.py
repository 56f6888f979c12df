#!/usr/bin/env python3
"""Throwaway test certificate authority for the loopback peers.

Makes a self-signed CA and one server certificate signed by it, valid for 127.0.0.1, ::1 and
localhost (plus any extra names or addresses given), into one directory:

    ca.pem       the CA certificate: point SSL_CERT_FILE at it so the service trusts the peers
    ca.key       the CA's private key (kept so that later certificates can be issued from it)
    server.pem   the server certificate followed by the CA certificate (a full chain)
    server.key   the server's private key

Command line:

    python3 tests/peers/testca.py DIR [--host NAME_OR_IP ...] [--force]

Without --force an existing, complete set in DIR is reused as it is (so several peers of one test
can share a directory); with --force everything is made anew. Prints the directory's paths as one
JSON object on standard output.

In-process use (every peer does this through `ensure(dir)`):

    import testca
    paths = testca.ensure("/tmp/pki")            # {"ca": ..., "ca_key": ..., "cert": ..., "key": ...}
    other = testca.ensure("/tmp/pki-other")       # a second, unrelated CA: for "unknown CA" tests
    extra = testca.issue(paths, "/tmp/pki/panel", ["panel.test", "203.0.113.10"])

Keys are EC P-256; certificates are valid from one hour ago for 30 days. Nothing here is secret:
the keys exist only for tests on this machine.
"""

import argparse
import datetime
import fcntl
import ipaddress
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

sys.dont_write_bytecode = True

DEFAULT_HOSTS = ("127.0.0.1", "::1", "localhost")


def _write(path, data, mode=0o600):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _validity():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now - datetime.timedelta(hours=1), now + datetime.timedelta(days=30)


def _san(hosts):
    names = []
    for h in hosts:
        try:
            names.append(x509.IPAddress(ipaddress.ip_address(h)))
        except ValueError:
            names.append(x509.DNSName(h))
    return x509.SubjectAlternativeName(names)


def make_ca(directory, common_name="Lumeta Test CA"):
    """Makes a new CA in DIRECTORY; returns {"ca": cert path, "ca_key": key path}."""
    os.makedirs(directory, exist_ok=True)
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    not_before, not_after = _validity()
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    paths = {"ca": os.path.join(directory, "ca.pem"), "ca_key": os.path.join(directory, "ca.key")}
    _write(paths["ca_key"], _key_pem(key))
    _write(paths["ca"], _cert_pem(cert), 0o644)
    return paths


def issue(ca_paths, prefix, hosts=DEFAULT_HOSTS):
    """Issues a server certificate for HOSTS from the CA in CA_PATHS.

    Writes PREFIX + ".pem" (certificate and CA chain) and PREFIX + ".key"; returns
    {"cert": ..., "key": ...}."""
    with open(ca_paths["ca"], "rb") as f:
        ca_cert = x509.load_pem_x509_certificate(f.read())
    with open(ca_paths["ca_key"], "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), password=None)
    key = ec.generate_private_key(ec.SECP256R1())
    hosts = list(hosts)
    not_before, not_after = _validity()
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, hosts[0] if hosts else "peer")]))
            .issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(_san(hosts), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    d = os.path.dirname(prefix)
    if d:
        os.makedirs(d, exist_ok=True)
    out = {"cert": prefix + ".pem", "key": prefix + ".key"}
    _write(out["key"], _key_pem(key))
    _write(out["cert"], _cert_pem(cert) + _cert_pem(ca_cert), 0o644)
    return out


def paths_of(directory):
    return {
        "ca": os.path.join(directory, "ca.pem"),
        "ca_key": os.path.join(directory, "ca.key"),
        "cert": os.path.join(directory, "server.pem"),
        "key": os.path.join(directory, "server.key"),
    }


def ensure(directory, hosts=(), force=False):
    """A CA and a server certificate in DIRECTORY, made when missing (or always with FORCE).

    The server certificate covers 127.0.0.1, ::1, localhost and HOSTS. An existing set is reused
    unchanged, so call with force=True when the names have to change."""
    paths = paths_of(directory)
    if not force and all(os.path.exists(p) for p in paths.values()):
        return paths
    os.makedirs(directory, mode=0o700, exist_ok=True)
    # Peers started together may share one directory: one of them makes the set, the others wait
    # for it and reuse it.
    with open(os.path.join(directory, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not force and all(os.path.exists(p) for p in paths.values()):
            return paths
        ca = make_ca(directory)
        all_hosts = list(DEFAULT_HOSTS) + [h for h in hosts if h not in DEFAULT_HOSTS]
        issue(ca, os.path.join(directory, "server"), all_hosts)
    return paths


def main(argv=None):
    ap = argparse.ArgumentParser(description="make a throwaway test CA and server certificate")
    ap.add_argument("directory")
    ap.add_argument("--host", action="append", default=[], help="extra DNS name or IP address")
    ap.add_argument("--force", action="store_true", help="make a new set even when one exists")
    args = ap.parse_args(argv)
    print(json.dumps(ensure(args.directory, args.host, args.force)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
