// zenq-args: --safety three
// expect-exit: 2
// Options are checked before anything runs.
print("never");
