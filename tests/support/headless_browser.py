"""Debian's chromium, headless, driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: commands in on descriptor 3, replies and events out
on descriptor 4, each message JSON ended by a NUL byte). Standard library
only; a fresh profile for every browser, no network services.
"""
import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-extensions", "--mute-audio", "--hide-scrollbars", "--remote-debugging-pipe"]


class browser_error(Exception):
    pass


class headless_browser:
    def __init__(self, timeout=60):
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="dorvex-chromium-")
        to_browser = os.pipe()
        from_browser = os.pipe()
        # Out of the way of 3 and 4, which the child's copies take.
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (*to_browser, *from_browser)]
        for fd in (*to_browser, *from_browser):
            os.close(fd)
        commands_in, self._commands, self._replies, replies_out = high

        def descriptors_3_and_4():
            os.dup2(commands_in, 3)
            os.dup2(replies_out, 4)

        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen([CHROMIUM, *FLAGS, "--user-data-dir=" + self.profile, "about:blank"],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                        preexec_fn=descriptors_3_and_4, pass_fds=(3, 4))
        os.close(commands_in)
        os.close(replies_out)
        self._buffer = b""
        self._next_id = 0
        self.events = []

    def close(self):
        try:
            self.call("Browser.close")
        except (browser_error, OSError):
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._commands)
        os.close(self._replies)
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def _message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._replies], [], [], left)[0]:
                raise browser_error("no answer from chromium in time")
            chunk = os.read(self._replies, 1 << 20)
            if not chunk:
                self.log.seek(0)
                raise browser_error("chromium ended:\n" + self.log.read().decode(errors="replace")[-3000:])
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None):
        """Sends one command and returns its result; events that arrive
        meanwhile are kept in self.events."""
        self._next_id += 1
        command = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            command["sessionId"] = session
        os.write(self._commands, json.dumps(command).encode() + b"\0")
        deadline = time.monotonic() + self.timeout
        while True:
            message = self._message(deadline)
            if message.get("id") == self._next_id:
                if "error" in message:
                    raise browser_error("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            self.events.append(message)

    def wait_for(self, method, session=None):
        deadline = time.monotonic() + self.timeout
        while True:
            for index, event in enumerate(self.events):
                if event.get("method") == method and event.get("sessionId") == session:
                    return self.events.pop(index)
            self.events.append(self._message(deadline))

    def open_page(self, url, width, height):
        """A new tab of the given size on `url`, once loaded; returns its
        session. Network events are recorded from the start."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable", session=session)
        self.call("Network.enable", session=session)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}, session)
        self.call("Page.navigate", {"url": url}, session)
        self.wait_for("Page.loadEventFired", session)
        return session

    def evaluate(self, session, expression):
        """The value of `expression` (a promise is awaited)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, session)
        if "exceptionDetails" in result:
            raise browser_error(json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def requested_urls(self, session):
        return [event["params"]["request"]["url"] for event in self.events
                if event.get("method") == "Network.requestWillBeSent" and event.get("sessionId") == session]

    def screenshot(self, session, path, full_page=False):
        """The page as shown once every picture is loaded, decoded and
        painted (a sheet's pictures load lazily, which a headless capture
        does not wait for, and decode out of turn)."""
        self.evaluate(session, "Promise.all(Array.from(document.images, image => {"
                               " image.loading = 'eager'; return image.decode().catch(() => null); }))"
                               ".then(() => new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done))))")
        params = {"format": "png"}
        if full_page:
            metrics = self.call("Page.getLayoutMetrics", session=session)["cssContentSize"]
            params.update(captureBeyondViewport=True,
                          clip={"x": 0, "y": 0, "width": metrics["width"], "height": metrics["height"], "scale": 1})
        data = self.call("Page.captureScreenshot", params, session)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
