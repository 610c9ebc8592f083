# Drives the device window of the first device over the remote control: names the file,
# starts the window's run, waits for its end, and starts again onto the same name, which
# the program refuses. The port is the "Port" of farlink.ini (59876 without one).
import socket, sys, time

DEVICE = 0  # the index in the program's device list (the file device included)
port = int(sys.argv[1]) if len(sys.argv) > 1 else 59876
sock = socket.create_connection(("127.0.0.1", port), timeout=10)
replies = sock.makefile("r", encoding="utf-8", newline="\n")

def ask(command):
    """Sends a command and returns "" when it succeeded, else its error line. A command
    that succeeds answers nothing, so GUI_ISRUNNING follows it: its YES or NO ends the
    answer and keeps the replies in step with the commands."""
    sock.sendall(("%s\nGUI_ISRUNNING(%d)\n" % (command, DEVICE)).encode())
    error = ""
    while True:
        reply = replies.readline().rstrip("\n")
        if reply in ("YES", "NO"):
            return error
        if not reply:
            raise RuntimeError("the program closed the connection")
        error = reply

def running():
    sock.sendall(b"GUI_ISRUNNING(%d)\n" % DEVICE)
    return replies.readline().rstrip("\n") == "YES"

for command in ("GUI_SETFILE(%d, night/run1.txt)" % DEVICE, "GUI_START(%d)" % DEVICE):
    print(command, "->", ask(command) or "done")
end = time.time() + 60
while running() and time.time() < end:
    time.sleep(0.2)
print("running:", running())
print("GUI_START(%d) again ->" % DEVICE, ask("GUI_START(%d)" % DEVICE) or "done")
sock.sendall(b"QUIT()\n")
