# The session as a user of pexpect writes it, over the telnet client:
#   python3 session.py ADDRESS bulk PATTERN COMMAND
#       echoes the stream and sends COMMAND each time PATTERN has arrived, until the host closes;
#   python3 session.py ADDRESS rounds N PATTERN COMMAND
#       N times: waits for PATTERN and sends COMMAND; then echoes the rest until the host closes.
# What arrives is echoed to standard output through pexpect's log of what it reads.
import sys

import pexpect

address, mode, *rest = sys.argv[1:]
child = pexpect.spawn("telnet", [address, "23"], timeout=None)
# pexpect waits 50 ms before each send unless told otherwise; its documentation says to turn
# that off where speed matters.
child.delaybeforesend = None
child.logfile_read = sys.stdout.buffer
if mode == "bulk":
    pattern, command = rest
    while child.expect_exact([pattern, pexpect.EOF]) == 0:
        child.send(command + "\r")
else:
    rounds, pattern, command = int(rest[0]), rest[1], rest[2]
    for _ in range(rounds):
        child.expect_exact(pattern)
        child.send(command + "\r")
    child.expect_exact(pexpect.EOF)
child.close()
