"""An SSH server for the sign-in methods that OpenSSH would need a system account for.

Usage: ssh_sign_in_server.py PORT METHOD...

The user must pass every METHOD, in that order. The password is "secret" and the verification code
"123456". It serves no files.
"""

import socket
import sys
import threading

import paramiko


class SignIn(paramiko.ServerInterface):
    def __init__(self, methods):
        self.methods = list(methods)

    def get_allowed_auths(self, username):
        return self.methods[0]

    def judge(self, method, is_right):
        if method != self.methods[0] or not is_right:
            return paramiko.AUTH_FAILED
        if len(self.methods) == 1:
            return paramiko.AUTH_SUCCESSFUL
        del self.methods[0]
        return paramiko.AUTH_PARTIALLY_SUCCESSFUL

    def check_auth_none(self, username):
        return paramiko.AUTH_SUCCESSFUL if self.methods == ["none"] else paramiko.AUTH_FAILED

    def check_auth_password(self, username, password):
        return self.judge("password", (username, password) == ("ann", "secret"))

    def check_auth_interactive(self, username, submethods):
        return paramiko.InteractiveQuery("", "", ("Password: ", False), "Verification code: ")

    def check_auth_interactive_response(self, responses):
        return self.judge("keyboard-interactive", responses == ["secret", "123456"])

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED


def main():
    host_key = paramiko.ECDSAKey.generate()
    listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
    while True:
        transport = paramiko.Transport(listener.accept()[0])
        transport.add_server_key(host_key)
        transport.set_subsystem_handler("sftp", paramiko.SFTPServer)
        transport.start_server(threading.Event(), SignIn(sys.argv[2:]))


main()
