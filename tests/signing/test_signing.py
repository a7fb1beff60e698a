"""The Authenticode signatures on what ships, checked with osslsigncode as a user checks a download,
and a release configuration's certificate and password, from configure to signature."""
import os
import pathlib
import re
import http.server
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from orvalink_testing import BIN, BUILD, ROOT  # noqa: E402

PACKAGE = pathlib.Path(os.environ.get("ORVALINK_PACKAGE", BUILD / "Orvalink-1.0.5-x64.msi"))
TEST_CA = BUILD / "signing" / "test-ca.pem"
SHIPPED = {"helper": BUILD / "signed" / "helper.exe", "host": BUILD / "signed" / "Orvalink.exe", "package": PACKAGE}
PASSWORD = "correct horse 'battery' $staple"
RELEASE_SIGNER = "Orvalink Release Signer"


def verify(path, ca=TEST_CA, tsa_ca=None):
    tsa = ["-TSA-CAfile", str(tsa_ca)] if tsa_ca else []
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(ca), *tsa, "-in", str(path)],
                          capture_output=True, text=True, timeout=120)


def signer(report):
    """The subject of the certificate that made the signature, as osslsigncode reports it."""
    match = re.search(r"Signer's certificate:\s*-+\s*Signer #0:\s*Subject: (.*)", report)
    return match and match.group(1).strip()


def cache_setting(name, build=BUILD):
    return re.search(rf"^{name}:\w+=(.*)$", (build / "CMakeCache.txt").read_text(), re.M).group(1)


def openssl(*args, cwd):
    made = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True, timeout=120,
                          env={**os.environ, "RELEASE_PASSWORD": PASSWORD})
    assert made.returncode == 0, f"openssl {args[0]}: {made.stderr}"


def configure(tree, env=None, **settings):
    """A separate build tree of this source, configured (not built) with the given cache settings."""
    shutil.rmtree(tree, ignore_errors=True)
    return subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), "-G", "Ninja",
                           "--toolchain", str(ROOT / "cmake" / "mingw-w64.cmake"), "-DCMAKE_BUILD_TYPE=Release",
                           *[f"-D{key}={value}" for key, value in settings.items()]],
                          capture_output=True, text=True, timeout=300, env=env or os.environ)


def helper_signing_step(tree):
    """The build's own signing step for helper.exe in a configured tree, taken from build.ninja; the
    helper of the main build stands in for one compiled in that tree."""
    commands = subprocess.run(["ninja", "-C", str(tree), "-t", "commands", "signed/helper.exe"],
                              capture_output=True, text=True, check=True).stdout.splitlines()
    [step] = [line for line in commands if "sign-file.cmake" in line]
    (tree / "bin").mkdir(exist_ok=True)
    shutil.copy(BIN / "helper.exe", tree / "bin" / "helper.exe")
    return step


@pytest.mark.parametrize("shipped", SHIPPED.values(), ids=SHIPPED.keys())
def test_what_ships_verifies_with_the_test_ca_and_names_the_configured_signer(shipped):
    verified = verify(shipped)
    assert verified.returncode == 0 and "Signature verification: ok" in verified.stdout, verified.stdout
    assert signer(verified.stdout) == f"/CN={cache_setting('ORVALINK_SIGNING_TEST_PUBLISHER')}"
    # Only this build tree's CA vouches for the test certificate.
    assert verify(shipped, ca="/etc/ssl/certs/ca-certificates.crt").returncode != 0


def flip_middle_byte(data):
    data[len(data) // 2] ^= 0x01


def rename_the_service(data):
    # The string pool is stored as it is: this package would register "orvalinkHelperService".
    data[data.index(b"OrvalinkHelperService")] ^= 0x20


@pytest.mark.parametrize("shipped, change", [
    (SHIPPED["helper"], flip_middle_byte),
    (SHIPPED["host"], flip_middle_byte),
    (PACKAGE, rename_the_service),
], ids=["helper", "host", "package"])
def test_a_copy_with_one_byte_changed_fails_verification(tmp_path, shipped, change):
    copy = tmp_path / shipped.name
    data = bytearray(shipped.read_bytes())
    change(data)
    copy.write_bytes(data)
    verified = verify(copy)
    assert verified.returncode != 0, f"a changed {shipped.name} still verifies:\n{verified.stdout}"
    assert "MISMATCH" in verified.stdout


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    """A release's PKCS#12 file (issued by a CA of the test's own) and a build tree configured with it
    while the password is in the environment, as on a release machine. Its osslsigncode is a
    wrapper that records the command line the build gives it."""
    folder = tmp_path_factory.mktemp("release")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
            "-subj", "/CN=Release Test CA", "-addext", "basicConstraints=critical,CA:TRUE", cwd=folder)
    (folder / "signer.ext").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=codeSigning\n")
    openssl("req", "-new", "-newkey", "rsa:2048", "-noenc", "-keyout", "signer.key", "-out", "signer.csr",
            "-subj", f"/CN={RELEASE_SIGNER}", cwd=folder)
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "7", "-days", "30",
            "-extfile", "signer.ext", "-out", "signer.pem", cwd=folder)
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile", "ca.pem",
            "-out", "release.p12", "-passout", "env:RELEASE_PASSWORD", cwd=folder)
    arguments = folder / "osslsigncode-arguments"
    wrapper = folder / "osslsigncode"
    wrapper.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{arguments}'\nexec osslsigncode \"$@\"\n")
    wrapper.chmod(0o755)

    tree = folder / "build"
    configured = configure(tree, env={**os.environ, "RELEASE_PASSWORD": PASSWORD},
                           ORVALINK_SIGNING_PKCS12=folder / "release.p12",
                           ORVALINK_SIGNING_PASSWORD_VARIABLE="RELEASE_PASSWORD", OSSLSIGNCODE=wrapper)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    return {"folder": folder, "tree": tree, "ca": folder / "ca.pem", "arguments": arguments,
            "sign_helper": helper_signing_step(tree),
            "configured": configured}


TIMESTAMPED = "Timestamp Server Signature verification: ok"
TSA_CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = {folder}
serial = $dir/serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
certs = $dir/tsa-ca.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


@pytest.fixture(scope="module")
def timestamp_authority(tmp_path_factory):
    """An RFC 3161 time-stamping authority of the test's own on 127.0.0.1: openssl's `ts -reply`
    behind a small HTTP responder, with a CA of its own. Its URL and its CA certificate."""
    folder = tmp_path_factory.mktemp("tsa")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", "tsa-ca.key", "-out", "tsa-ca.pem",
            "-days", "30", "-subj", "/CN=Timestamp Test CA", "-addext", "basicConstraints=critical,CA:TRUE", cwd=folder)
    (folder / "tsa.ext").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=critical,timeStamping\n")
    openssl("req", "-new", "-newkey", "rsa:2048", "-noenc", "-keyout", "tsa.key", "-out", "tsa.csr",
            "-subj", "/CN=Orvalink Test Timestamps", cwd=folder)
    openssl("x509", "-req", "-in", "tsa.csr", "-CA", "tsa-ca.pem", "-CAkey", "tsa-ca.key", "-set_serial", "9",
            "-days", "30", "-extfile", "tsa.ext", "-out", "tsa.pem", cwd=folder)
    (folder / "serial").write_text("01\n")
    (folder / "tsa.cnf").write_text(TSA_CONFIG.format(folder=folder))
    stamped = []

    class Responder(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers["Content-Length"]))
            with tempfile.TemporaryDirectory() as scratch:
                pathlib.Path(scratch, "query").write_bytes(query)
                made = subprocess.run(["openssl", "ts", "-reply", "-config", str(folder / "tsa.cnf"),
                                       "-queryfile", f"{scratch}/query", "-out", f"{scratch}/reply"],
                                      capture_output=True, timeout=60)
                reply = pathlib.Path(scratch, "reply").read_bytes() if made.returncode == 0 else b""
            self.send_response(200 if reply else 500)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
            stamped.append(bool(reply))

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Responder)
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    yield {"url": f"http://127.0.0.1:{server.server_address[1]}", "ca": folder / "tsa-ca.pem", "stamped": stamped}
    server.shutdown()
    serving.join()


def environment(password):
    env = {key: value for key, value in os.environ.items() if key != "RELEASE_PASSWORD"}
    if password is not None:
        env["RELEASE_PASSWORD"] = password
    return env


def sign_as_the_build_does(release, password):
    return subprocess.run(["sh", "-c", release["sign_helper"]], capture_output=True, text=True, timeout=300,
                          env=environment(password))


def build_package_with(release, output, password):
    """The package recipe of the main build, signing with the release tree's settings."""
    return subprocess.run(["cmake", f"-DSETTINGS={BUILD / 'packaging' / 'package-settings.cmake'}",
                           f"-DSIGNING={release['tree'] / 'signing' / 'signing-settings.cmake'}",
                           f"-DOUTPUT={output}", f"-DWORK={output.parent / 'work'}",
                           "-P", str(ROOT / "packaging" / "build-package.cmake")],
                          capture_output=True, text=True, timeout=300, env=environment(password))


def test_release_configuration_signs_with_its_pkcs12_certificate_and_makes_no_test_ca(release, tmp_path):
    signed = release["tree"] / "signed" / "helper.exe"
    run = sign_as_the_build_does(release, PASSWORD)
    assert run.returncode == 0, run.stdout + run.stderr
    package = tmp_path / "Orvalink-release.msi"
    built = build_package_with(release, package, PASSWORD)
    assert built.returncode == 0, built.stderr

    for path in signed, package:
        verified = verify(path, ca=release["ca"])
        assert verified.returncode == 0, verified.stdout
        assert signer(verified.stdout) == f"/CN={RELEASE_SIGNER}"
        assert verify(path).returncode != 0, "a release signature must not verify with the test CA"
    assert not (release["tree"] / "signing" / "test-ca.pem").exists()
    assert "make-test-certificate" not in (release["tree"] / "build.ninja").read_text()


def test_without_a_timestamp_server_the_build_signs_and_says_that_signatures_expire(release, tmp_path):
    assert "no timestamp server (ORVALINK_SIGNING_TIMESTAMP_URL)" in " ".join(release["configured"].stdout.split())
    assert sign_as_the_build_does(release, PASSWORD).returncode == 0
    verified = verify(release["tree"] / "signed" / "helper.exe", ca=release["ca"])
    assert verified.returncode == 0 and "Timestamp is not available" in verified.stdout, verified.stdout
    assert TIMESTAMPED not in verified.stdout


def test_a_release_with_a_timestamp_server_timestamps_the_programs_and_the_package(release, timestamp_authority,
                                                                                    tmp_path):
    tree = tmp_path / "build"
    configured = configure(tree, env={**os.environ, "RELEASE_PASSWORD": PASSWORD},
                           ORVALINK_SIGNING_PKCS12=release["folder"] / "release.p12",
                           ORVALINK_SIGNING_PASSWORD_VARIABLE="RELEASE_PASSWORD",
                           ORVALINK_SIGNING_TIMESTAMP_URL=timestamp_authority["url"])
    assert configured.returncode == 0, configured.stdout + configured.stderr
    assert f"each signature timestamped by {timestamp_authority['url']}" in configured.stdout
    timestamped = {**release, "tree": tree, "sign_helper": helper_signing_step(tree)}
    run = sign_as_the_build_does(timestamped, PASSWORD)
    assert run.returncode == 0, run.stdout + run.stderr
    package = tmp_path / "Orvalink-release.msi"
    built = build_package_with(timestamped, package, PASSWORD)
    assert built.returncode == 0, built.stderr

    for path in tree / "signed" / "helper.exe", package:
        verified = verify(path, ca=release["ca"], tsa_ca=timestamp_authority["ca"])
        assert verified.returncode == 0, verified.stdout
        assert TIMESTAMPED in verified.stdout, f"{path.name} carries no timestamp that verifies:\n{verified.stdout}"
        assert signer(verified.stdout) == f"/CN={RELEASE_SIGNER}"
    assert len(timestamp_authority["stamped"]) >= 2 and all(timestamp_authority["stamped"]), "the authority failed"


def test_release_password_stays_out_of_the_cache_the_build_files_the_command_lines_and_the_output(release, tmp_path):
    assert sign_as_the_build_does(release, PASSWORD).returncode == 0
    assert build_package_with(release, tmp_path / "Orvalink-release.msi", PASSWORD).returncode == 0
    arguments = release["arguments"].read_text()
    assert "-pkcs12" in arguments and PASSWORD not in arguments, "the password was on osslsigncode's command line"
    holding = [str(path) for path in release["tree"].rglob("*")
               if path.is_file() and not path.is_symlink() and PASSWORD.encode() in path.read_bytes()]
    assert holding == [], f"files of the build tree holding the password: {holding}"
    assert PASSWORD not in release["configured"].stdout + release["configured"].stderr


@pytest.mark.parametrize("password, message", [
    ("not the password", "does not open with the password in RELEASE_PASSWORD (wrong password?). Nothing was signed."),
    (None, "the environment variable RELEASE_PASSWORD is not set"),
], ids=["wrong_password", "no_password"])
def test_a_wrong_or_missing_password_fails_the_build_with_a_clear_error(release, tmp_path, password, message):
    signed = release["tree"] / "signed" / "helper.exe"
    signed.parent.mkdir(exist_ok=True)
    signed.write_bytes(b"left from an earlier build")
    run = sign_as_the_build_does(release, password)
    assert run.returncode != 0
    assert message in " ".join(run.stderr.split()), run.stderr
    assert not signed.exists(), "a file that failed to sign is left where the signed one belongs"
    assert not list(signed.parent.glob("*.partial"))
    if password:
        assert password not in run.stdout + run.stderr

    package = tmp_path / "Orvalink-release.msi"
    built = build_package_with(release, package, password)
    assert built.returncode != 0 and message in " ".join(built.stderr.split()), built.stderr
    assert not package.exists()


@pytest.mark.parametrize("settings, message", [
    ({"RELEASE_PASSWORD": "hunter2 in the cache", "ORVALINK_SIGNING_PASSWORD_VARIABLE": "RELEASE_PASSWORD"},
     "RELEASE_PASSWORD was given as a cache setting and has been removed from the cache"),
    ({"ORVALINK_SIGNING_PASSWORD_VARIABLE": "the password itself"}, "must name an environment variable"),
    ({"ORVALINK_SIGNING_PKCS12": "/no/such/release.p12"}, 'ORVALINK_SIGNING_PKCS12: no such file "/no/such/release.p12"'),
    ({"ORVALINK_SIGNING_PKCS12": ROOT / "README.md", "ORVALINK_SIGNING_PKCS11_MODULE": ROOT / "README.md"},
     "not both"),
    ({"ORVALINK_SIGNING_PKCS11_MODULE": ROOT / "README.md"}, "needs ORVALINK_SIGNING_PKCS11_KEY and"),
], ids=["password_as_cache_setting", "variable_not_a_name", "pkcs12_missing", "pkcs12_and_pkcs11", "pkcs11_without_key"])
def test_configuration_refuses_unusable_signing_settings(tmp_path, settings, message):
    tree = tmp_path / "build"
    configured = configure(tree, **settings)
    assert configured.returncode != 0
    assert message in " ".join(configured.stderr.split()), configured.stderr
    cache = tree / "CMakeCache.txt"
    assert not cache.exists() or "hunter2" not in cache.read_text()


def test_release_configuration_signs_with_a_key_on_a_pkcs11_token(tmp_path):
    # A software token (SoftHSM) holding the key; its PIN comes from the password variable.
    (tmp_path / "tokens").mkdir()
    (tmp_path / "softhsm2.conf").write_text(f"directories.tokendir = {tmp_path / 'tokens'}\n")
    env = {**os.environ, "SOFTHSM2_CONF": str(tmp_path / "softhsm2.conf")}
    openssl("req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", "key.pem", "-out", "token.pem", "-days", "30",
            "-subj", "/CN=Orvalink Token Signer", "-addext", "extendedKeyUsage=codeSigning", cwd=tmp_path)
    openssl("pkcs8", "-topk8", "-nocrypt", "-in", "key.pem", "-out", "key8.pem", cwd=tmp_path)
    for command in (["--init-token", "--free", "--label", "orvalink", "--pin", "4711", "--so-pin", "0815"],
                    ["--import", str(tmp_path / "key8.pem"), "--token", "orvalink", "--label", "signing", "--id", "01",
                     "--pin", "4711"]):
        made = subprocess.run(["softhsm2-util", *command], capture_output=True, text=True, env=env, timeout=60)
        assert made.returncode == 0, made.stdout + made.stderr

    tree = tmp_path / "build"
    configured = configure(tree, env=env, ORVALINK_SIGNING_PKCS11_MODULE="/usr/lib/softhsm/libsofthsm2.so",
                           ORVALINK_SIGNING_PKCS11_KEY="pkcs11:token=orvalink;object=signing;type=private",
                           ORVALINK_SIGNING_PKCS11_CERT=tmp_path / "token.pem",
                           ORVALINK_SIGNING_PASSWORD_VARIABLE="TOKEN_PIN")
    assert configured.returncode == 0, configured.stdout + configured.stderr
    sign_helper = helper_signing_step(tree)
    signed = tree / "signed" / "helper.exe"

    wrong = subprocess.run(["sh", "-c", sign_helper], capture_output=True, text=True, timeout=300,
                           env={**env, "TOKEN_PIN": "1234"})
    assert wrong.returncode != 0 and "osslsigncode could not sign" in wrong.stderr, wrong.stderr
    assert not signed.exists()

    run = subprocess.run(["sh", "-c", sign_helper], capture_output=True, text=True, timeout=300,
                         env={**env, "TOKEN_PIN": "4711"})
    assert run.returncode == 0, run.stdout + run.stderr
    verified = verify(signed, ca=tmp_path / "token.pem")
    assert verified.returncode == 0, verified.stdout
    assert signer(verified.stdout) == "/CN=Orvalink Token Signer"
    assert not (tree / "signing" / "test-ca.pem").exists()
