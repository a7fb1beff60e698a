"""The attack of a web page, in a real browser: Debian's headless Chromium."""
import http.server
import json
import pathlib
import subprocess
import threading
import time

import pytest

from orvalink_testing import free_port

CHROMIUM = pathlib.Path("/usr/bin/chromium")

ATTACK_PAGE = """<!doctype html><title>attack</title><body>running<script>
async function attack(target) {
  let fetched = 'fetch-failed';
  try {
    await fetch(target + '/stop', {method: 'POST', mode: 'no-cors', body: 'a=b',
                                   headers: {'Content-Type': 'application/x-www-form-urlencoded'}});
    fetched = 'fetch-answered';
  } catch (e) {}
  const start = JSON.stringify({path: 'C:\\\\Windows\\\\System32\\\\cmd.exe', arg: '/c calc'});
  const beacon = navigator.sendBeacon(target + '/start', new Blob([start]));
  return fetched + ' beacon-' + beacon;
}
(async () => {
  const results = [];
  for (const target of TARGETS) results.push(await attack(target));
  document.body.textContent = 'done ' + results.join(' ');
})();
</script></body>
"""


class Recorder(http.server.ThreadingHTTPServer):
    """Serves the attack page, and records every POST that reaches it (as a server without a guard would)."""

    def __init__(self, page):
        self.page, self.posts = page.encode(), []
        super().__init__(("127.0.0.1", free_port()), RecordingHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(self.server.page)))
        self.end_headers()
        self.wfile.write(self.server.page)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.posts.append((self.path, self.headers.get("Origin"), self.headers.get("Content-Type"), body))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def chromium(tmp_path, *arguments):
    profile = tmp_path / f"profile-{time.monotonic_ns()}"
    profile.mkdir()
    done = subprocess.run(
        [str(CHROMIUM), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={profile}", *arguments],
        capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    return done.stdout.decode("utf-8", "replace")


@pytest.fixture
def browser(tmp_path):
    if not CHROMIUM.exists():
        pytest.fail("Debian's chromium is not installed: run scripts/setup")
    return lambda *arguments: chromium(tmp_path, *arguments)


def wait_for(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.1)
    return condition()


def test_a_page_from_another_origin_reaches_no_route(server, browser):
    # The page attacks an unguarded recorder first, which shows what the browser sends, then the
    # helper. The recorder is another origin than the page, as the helper is.
    unguarded = Recorder("")
    helper = f"http://127.0.0.1:{server.port}"
    page = Recorder(ATTACK_PAGE.replace("TARGETS", json.dumps([unguarded.origin, helper])))
    before = server.report()

    dom = browser("--virtual-time-budget=15000", "--dump-dom", page.origin + "/attack.html")

    assert "done fetch-answered beacon-true fetch-answered beacon-true" in dom, dom
    # The browser did send both requests, from the page's origin; the beacon without a type.
    assert wait_for(lambda: len(unguarded.posts) == 2), unguarded.posts
    sent = {path: (origin, content_type) for path, origin, content_type, _ in unguarded.posts}
    assert sent == {"/stop": (page.origin, "application/x-www-form-urlencoded"), "/start": (page.origin, None)}
    # The helper answered the fetch (a network error would have failed it), and ran nothing.
    time.sleep(2)  # the beacon leaves in the background
    after = server.report()
    assert (after["stop"], after["start"]) == (before["stop"], before["start"]), "a web page reached a route"
    page.shutdown()
    unguarded.shutdown()


def test_a_rebound_host_name_reads_nothing(server, browser, digest):
    # DNS rebinding: the attacker's host name resolves to 127.0.0.1, and the page reads its "own" host.
    dom = browser(f"--host-resolver-rules=MAP rebound.attacker.test 127.0.0.1", "--dump-dom",
                  f"http://rebound.attacker.test:{server.port}/ping")
    assert digest not in dom
    assert "Host names other than 127.0.0.1 and localhost are refused" in dom, dom
