# Log into a shell host, run one command, log out:
#
#   quilder buildhost shell-command.qs > df.txt
#
# df.txt holds the session: the login, the command's echo and its output, the prompts. Change the
# user name and the password to yours; keep this file readable by you alone (it holds the
# password, which telnet sends in the clear).

# The host's login prompt ("buildhost login: ") comes without a line end.
<"login: "
>"operator"
# After a wrong password the host asks for the login again and "$ " never comes: quilder then
# waits for ever, so run it under timeout(1) where nobody watches.
<"Password: "
>"secret"
# The shell's prompt ends with "$ " ("operator@buildhost:~$ "); for root it ends with "# ". If the
# greeting before it (last login, message of the day) could hold "$ ", await more of the prompt.
<"$ "
>"df -h /"
# The echo of the command stands on the prompt's line and is not searched, so this is the prompt
# that follows the command's output. exit ends the shell and the host closes the connection.
<"$ "
>"exit"
