"""Reads the sample guest's web page once it shows a step: waits for the
host port that guestkeeper writes into the slot's vbox_webapi.xml, then asks
http://127.0.0.1:<port>/ every half second. Writes the page to OUT_FILE.
Usage: read-guest-page.py SLOT OUT_FILE (gives up after ten minutes)."""
import re
import sys
import time
import urllib.request

slot, out_file = sys.argv[1], sys.argv[2]
deadline = time.time() + 600
while time.time() < deadline:
    time.sleep(0.5)
    try:
        with open(f"{slot}/vbox_webapi.xml") as f:
            port = int(re.search(r"<host_port>(\d+)</host_port>", f.read()).group(1))
        if port == 0:
            continue
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as answer:
            page = answer.read().decode("utf-8", "replace")
    except (OSError, AttributeError, ValueError):
        continue
    if "step " in page:
        with open(out_file, "w") as f:
            f.write(f"port {port}\n{page}")
        break
