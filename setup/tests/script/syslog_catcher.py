"""Holds a syslog socket (a datagram socket, as glibc's syslog() writes to /dev/log) and appends
every record it receives to a file, one JSON line each, until it gets the datagram "quit" from
its own stop command or is killed.

    syslog_catcher.py serve SOCKET RECORDS     (writes RECORDS.ready once it listens)
    syslog_catcher.py stop SOCKET
"""
import json
import socket
import sys


def serve(path, records):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    # PowerShell logs whole script blocks; a small receive buffer would drop records.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024 * 1024)
    sock.bind(path)
    with open(records + '.ready', 'w'):
        pass
    with open(records, 'a', encoding='utf-8') as out:
        while True:
            data = sock.recv(4 * 1024 * 1024)
            if data == b'quit':
                break
            out.write(json.dumps({'text': data.decode('utf-8', 'replace')}) + '\n')
            out.flush()


def stop(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.sendto(b'quit', path)


if __name__ == '__main__':
    if sys.argv[1] == 'serve':
        serve(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == 'stop':
        stop(sys.argv[2])
    else:
        sys.exit('usage: syslog_catcher.py serve SOCKET RECORDS | stop SOCKET')
