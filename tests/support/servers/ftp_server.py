"""Serves a folder over FTP to one user, and notes each command in a file. While the file of busy
commands names a command, each of them is answered with a transient refusal. An argument other than
0 after that file limits each data connection to that many bytes a second; a last one of 0 makes
RNTO refuse a name that is taken, as some servers do."""

import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

port, folder, user, password, command_file, busy_file, bytes_per_second, renames_over = sys.argv[1:]
commands = open(command_file, "a", buffering=1, encoding="utf-8")


class Handler(FTPHandler):
    authorizer = DummyAuthorizer()
    auth_failed_timeout = 0

    def pre_process_command(self, line, cmd, arg):
        print(line, file=commands)
        if os.path.exists(busy_file) and cmd in open(busy_file, encoding="utf-8").read().split():
            self.respond("450 Busy, try again later.")
            return
        super().pre_process_command(line, cmd, arg)

    def ftp_RNTO(self, path):
        if renames_over == "0" and self._rnfr and os.path.lexists(path):
            self._rnfr = None
            self.respond("550 Cannot create a file when that file already exists.")
            return None
        return super().ftp_RNTO(path)


if int(bytes_per_second):
    ThrottledDTPHandler.read_limit = ThrottledDTPHandler.write_limit = int(bytes_per_second)
    # In pieces of a tenth of a second, so that it drips rather than pauses between bursts.
    ThrottledDTPHandler.ac_out_buffer_size = max(int(bytes_per_second) // 10, 1)
    Handler.dtp_handler = ThrottledDTPHandler
Handler.authorizer.add_user(user, password, folder, perm="elradfmwMT")
logging.basicConfig(level=logging.WARNING)
FTPServer(("127.0.0.1", int(port)), Handler).serve_forever()
