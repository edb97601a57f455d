"""Serves a folder over FTP to one user, and notes each command in a file."""

import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

port, folder, user, password, command_file = sys.argv[1:]
commands = open(command_file, "a", buffering=1, encoding="utf-8")


class Handler(FTPHandler):
    authorizer = DummyAuthorizer()
    auth_failed_timeout = 0

    def pre_process_command(self, line, cmd, arg):
        print(line, file=commands)
        super().pre_process_command(line, cmd, arg)


Handler.authorizer.add_user(user, password, folder, perm="elradfmwMT")
logging.basicConfig(level=logging.WARNING)
FTPServer(("127.0.0.1", int(port)), Handler).serve_forever()
