#!/usr/bin/env python3
"""Loads a page in Debian's Chromium, headless, through the DevTools protocol
on a pipe, as a person's browser would: prints as JSON the console errors and
warnings, the failed loads, and what the page shows the tests (the route's
vertices, the summary's figures), and saves a screenshot of the whole page.

usage: load_page.py PAGE.html SCREENSHOT.png SCRATCH_FOLDER
"""
import base64
import json
import os
import pathlib
import select
import subprocess
import sys
import time

TIMEOUT_S = 90


class Browser:
    def __init__(self, scratch):
        # Chromium reads commands from fd 3 and writes answers to fd 4.
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        args = ["/usr/bin/chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--hide-scrollbars", "--remote-debugging-pipe",
                "--user-data-dir=" + str(pathlib.Path(scratch) / "chromium-profile")]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium's sandbox refuses to run as root

        def fds():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.log = open(pathlib.Path(scratch) / "chromium.log", "wb")
        self.process = subprocess.Popen(args + ["about:blank"], preexec_fn=fds, pass_fds=(3, 4),
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                        close_fds=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.deadline = time.monotonic() + TIMEOUT_S

    def read_message(self):
        while b"\0" not in self.buffer:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("Chromium did not answer in time")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise EOFError("Chromium closed its pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            m = self.read_message()
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError(method + ": " + json.dumps(m["error"]))
                return m["result"]
            self.events.append(m)

    def wait_event(self, method):
        for i, m in enumerate(self.events):
            if m.get("method") == method:
                return self.events.pop(i)
        while True:
            m = self.read_message()
            if m.get("method") == method:
                return m
            self.events.append(m)

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


SHOWN = r"""JSON.stringify({
  vertices: Array.from(document.querySelectorAll('svg.route path.segment'))
                 .map(p => (p.getAttribute('d').match(/[ML]/g) || []).length).reduce((a, b) => a + b, 0),
  segments: document.querySelectorAll('svg.route path.segment').length,
  gaps: document.querySelectorAll('svg.route line.gap').length,
  distance_m: parseFloat(document.getElementById('distance').dataset.metres),
  points: parseInt(document.getElementById('points').textContent),
  lcd: document.querySelectorAll('img.lcd').length,
  lcd_loaded: Array.from(document.querySelectorAll('img.lcd')).every(i => i.complete && i.naturalWidth > 0),
  scripts: document.scripts.length,
  width: document.documentElement.scrollWidth,
  height: document.documentElement.scrollHeight
})"""


def main():
    page, shot, scratch = sys.argv[1:4]
    b = Browser(scratch)
    try:
        target = b.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        s = b.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            b.call(domain + ".enable", session=s)
        b.call("Emulation.setDeviceMetricsOverride",
               {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False}, session=s)
        b.call("Page.navigate", {"url": pathlib.Path(page).resolve().as_uri()}, session=s)
        b.wait_event("Page.loadEventFired")
        shown = json.loads(b.call("Runtime.evaluate", {"expression": SHOWN, "returnByValue": True},
                                  session=s)["result"]["value"])
        b.call("Emulation.setDeviceMetricsOverride",
               {"width": max(1280, shown["width"]), "height": shown["height"], "deviceScaleFactor": 1,
                "mobile": False}, session=s)
        png = b.call("Page.captureScreenshot", {"format": "png"}, session=s)["data"]
        pathlib.Path(shot).write_bytes(base64.b64decode(png))
        # Whatever the page said on its console, and any load that failed.
        errors, warnings = [], []
        for m in b.events:
            p = m.get("params", {})
            if m.get("method") == "Runtime.consoleAPICalled":
                text = " ".join(str(a.get("value", a.get("description", ""))) for a in p.get("args", []))
                (errors if p.get("type") in ("error", "assert") else warnings).append(text)
            elif m.get("method") == "Runtime.exceptionThrown":
                errors.append(p["exceptionDetails"].get("text", "exception"))
            elif m.get("method") == "Log.entryAdded":
                e = p["entry"]
                (errors if e["level"] == "error" else warnings).append(e.get("text", ""))
            elif m.get("method") == "Network.loadingFailed":
                errors.append("load failed: " + p.get("errorText", ""))
        shown.update({"console_errors": errors, "console_warnings": warnings})
        print(json.dumps(shown))
    finally:
        b.close()


if __name__ == "__main__":
    main()
