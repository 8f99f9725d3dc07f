#!/usr/bin/env python3
"""The sandbox's default browser (scripts/sandbox registers it for http and https).

usage: browser.py --log FILE --follow-switch FILE --visits FILE URL...

It appends each URL to the --log file. While the --follow-switch file exists it
also plays the user's browser: it loads each URL, following redirects (as the
authorization page sends the browser on to the loopback callback), and appends
one JSON line per URL to the --visits file: {"url", "hops", "status", "body"}.
Off by default, so that the tests of the new-window rule only record.
"""

import argparse
import json
import os
import ssl
import urllib.error
import urllib.request

# The sandbox puts its throwaway CA into this bundle.
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


class RecordingRedirects(urllib.request.HTTPRedirectHandler):
    def __init__(self):
        self.hops = []

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        self.hops.append(newurl)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def visit(url):
    redirects = RecordingRedirects()
    tls = ssl.create_default_context(cafile=CA_BUNDLE)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=tls),
                                         redirects)
    try:
        with opener.open(url, timeout=30) as response:
            status, body = response.status, response.read()
    except urllib.error.HTTPError as error:
        status, body = error.code, error.read()
    except OSError as error:
        status, body = None, str(error).encode()
    return {"url": url, "hops": redirects.hops, "status": status, "body": body.decode("utf-8", "replace")}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--log", required=True)
    parser.add_argument("--follow-switch", required=True)
    parser.add_argument("--visits", required=True)
    parser.add_argument("urls", nargs="*")
    args = parser.parse_args()
    with open(args.log, "a", encoding="utf-8") as log:
        for url in args.urls:
            log.write(url + "\n")
    if not os.path.exists(args.follow_switch):
        return
    for url in args.urls:
        record = visit(url)
        with open(args.visits, "a", encoding="utf-8") as visits:
            visits.write(json.dumps(record) + "\n")


if __name__ == "__main__":
    main()
