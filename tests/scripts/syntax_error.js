// expect-exit: 2
// A script that does not compile runs nothing.
print("never");
var = 1;
