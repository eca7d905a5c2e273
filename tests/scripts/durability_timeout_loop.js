// zenq-args: --timeout 0.2
// expect-exit: 1
// expect-stderr: error: the script ran longer than 0.2 seconds and was stopped
// A script that loops without calling the host is stopped once its time is
// up; what it printed before stays printed.
print("started");
for (;;) {}
