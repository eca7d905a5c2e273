// expect-exit: 3
// host.exit ends the script at once with its code, even inside try.
print("one", 2, true);
try {
  host.exit(3);
} catch (e) {
  print("caught");
}
print("not reached");
