// zenq-args: --timeout 0.2
// expect-exit: 1
// expect-stderr: error: the script ran longer than 0.2 seconds and was stopped
// A script that keeps calling the host is unwound at its next call once its
// time is up, through its own finally blocks.
print("started");
var file = host.args[0] + "/scratch.txt";
try {
  for (;;) host.writeText(file, "x");
} finally {
  print("not printed: the host refuses every call from now on");
}
