#!/usr/bin/python3
"""FTP server of the simulated device's package source (pyftpdlib).

Serves --root for one account on 127.0.0.1:--port inside the device's
network namespace; devsim starts it with --ftp DIR.
"""
import argparse
import logging

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=21)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    args = ap.parse_args()
    logging.basicConfig(level=logging.INFO)
    auth = DummyAuthorizer()
    auth.add_user(args.user, args.password, args.root, perm="elradfmw")
    handler = FTPHandler
    handler.authorizer = auth
    handler.passive_ports = range(30000, 30100)
    # Refuse a wrong password at once; the tests try one on purpose.
    handler.auth_failed_timeout = 0
    server = FTPServer(("127.0.0.1", args.port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
