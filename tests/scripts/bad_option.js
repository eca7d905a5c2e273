// zenq-args: --safety 7
// expect-exit: 2
// Options are checked before anything runs.
print("never");
