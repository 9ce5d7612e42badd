# The nightly backup of one device as a user of pexpect writes it, over the telnet client:
#   python3 backup.py HOST
# logs in as admin, switches paging off, lists the running configuration and logs out; the
# whole session goes to HOST.txt (what pexpect reads). A prompt that does not come within 30 s, or a
# device that closes early, ends it with pexpect's exception and status 1.
import sys

import pexpect

host = sys.argv[1]
with open(host + ".txt", "wb") as log:
    child = pexpect.spawn("telnet", [host], timeout=30)
    child.logfile_read = log
    # pexpect waits 50 ms before each send unless told otherwise; its documentation says to turn
    # that off where speed matters.
    child.delaybeforesend = None
    child.expect_exact("Username: ")
    child.sendline("admin")
    child.expect_exact("Password: ")
    child.sendline("quilder")
    child.expect_exact("router#")
    child.sendline("terminal length 0")
    child.expect_exact("router#")
    child.sendline("show running-config")
    child.expect_exact("router#")
    child.sendline("exit")
    child.expect_exact(pexpect.EOF)
    child.close()
