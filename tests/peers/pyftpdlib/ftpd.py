#!/usr/bin/python3
# pyftpdlib test server: plain FTP and explicit FTPS (AUTH TLS) on one port,
# one user with every permission on its root folder. It binds a free port
# itself and writes it to PORT_FILE once it listens.
# usage: ftpd.py PORT_FILE ROOT USER PASSWORD CERT KEY TLS_REQUIRED(0|1)
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


class FixedTLS_DTPHandler(TLS_DTPHandler):
    # pyftpdlib 1.5.7 closes a PROT P data connection during its TLS
    # handshake (fixed in 1.5.8): keep reading while the handshake runs.
    def readable(self):
        return self._ssl_accepting or super().readable()


port_file, root, user, password, cert, key, tls_required = sys.argv[1:8]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm='elradfmwMT')
handler = TLS_FTPHandler
handler.certfile = cert
handler.keyfile = key
handler.tls_control_required = tls_required == '1'
handler.tls_data_required = tls_required == '1'
handler.dtp_handler = FixedTLS_DTPHandler
handler.authorizer = authorizer
logging.basicConfig(level=logging.INFO, stream=sys.stderr)
server = FTPServer(('127.0.0.1', 0), handler)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.socket.getsockname()[1]))
import os
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
